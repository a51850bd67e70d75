// What the settings store learns from the rest of the engine.
#pragma once

namespace kestrum::config {

// Called for every session that opens. From the first one on, a set of the
// OID output format applies to the calling thread only (see settings.cpp).
void note_session_opened();

}  // namespace kestrum::config
