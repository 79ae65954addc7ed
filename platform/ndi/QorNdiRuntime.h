#pragma once

// The NDI runtime's entry points that the engine links against. This host
// has no NDI runtime, so a stand-in of our own answers them: it can run (no
// network sources exist behind it) and counts its users so that every
// initialise is matched by a destroy.

#ifdef __cplusplus
extern "C" {
#endif

// True when the runtime can run on this machine.
bool NDIlib_initialize(void);
// Ends one use of the runtime begun by NDIlib_initialize.
void NDIlib_destroy(void);

#ifdef __cplusplus
}

namespace korr::qor::platform {
// Number of initialisations not yet destroyed; for tests.
int ndiRuntimeUsers();
}  // namespace korr::qor::platform
#endif
