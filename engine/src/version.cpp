// The engine's version, for diagnostics.
#include "version.h"

namespace kestrum {
const char *engine_version() { return "0.1.0"; }
}  // namespace kestrum
