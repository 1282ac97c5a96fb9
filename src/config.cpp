// Placeholder until the YAML decoder lands.
#include "config.h"

namespace orlim {

bool decodeConfiguration(std::string_view, Configuration&, std::string& error) {
  error = "configuration decoding is not built yet";
  return false;
}

}  // namespace orlim
