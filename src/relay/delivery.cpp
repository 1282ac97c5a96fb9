// The choice of a port's delivery.

#include "relay/delivery.h"

#include <utility>

#include "relay/blockingsender.h"
#include "relay/pacedsender.h"

namespace orlim {

std::unique_ptr<Delivery> makeDelivery(const DeliverySettings& settings, DeliveryHooks hooks) {
  if (settings.limits.any()) {
    auto paced = std::make_unique<PacedSender>(settings.limits, hooks);
    const int err = paced->setupError();
    if (err == 0) return paced;
    // The port still works, as one without limits.
    if (settings.fellBack) settings.fellBack(err);
  }
  return std::make_unique<BlockingSender>(std::move(hooks), settings.watchHangUps);
}

}  // namespace orlim
