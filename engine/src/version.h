#pragma once

namespace kestrum {
const char *engine_version();
}  // namespace kestrum
