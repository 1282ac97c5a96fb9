#pragma once

namespace orlim {

// The version text fixed at build time (`git describe --always --dirty`, or "unknown").
extern const char* const GitVersion;

}  // namespace orlim
