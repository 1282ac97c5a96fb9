#pragma once
// One soak check: what it needs, and the row of the table it gives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orlim::soak {

struct Programs {
  std::filesystem::path proxy;
  std::filesystem::path sim;
  std::filesystem::path dump;
};

struct Context {
  Programs programs;
  std::filesystem::path dir;   // a fresh folder of the check's own
  double steadySeconds = 180;  // length of the steady-load check
};

struct Row {
  Row(std::string id, std::string title) : id(std::move(id)), title(std::move(title)) {}

  std::string id;     // "a", "b", "c1", ...
  std::string title;  // what was done
  bool passed = false;
  std::vector<std::string> figures;  // what was measured, each short
  std::vector<std::string> faults;   // why it failed; empty when it passed
  double seconds = 0;

  void fault(std::string text) { faults.push_back(std::move(text)); }
  void figure(std::string text) { figures.push_back(std::move(text)); }
};

// "1 file", "4 files".
inline std::string counted(std::uint64_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The checks, each with its own relay; every process a check starts has ended
// when it returns.
Row steadyLoad(const Context& context);                // a
Row radarLinkLosses(const Context& context);           // b
std::vector<Row> clientChurn(const Context& context);  // c1, c2
Row descriptorLimit(const Context& context);           // d
Row killDuringRecording(const Context& context);       // e

}  // namespace orlim::soak
