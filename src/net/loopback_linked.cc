// The callback server linked into the program (the Windows build): the same serving
// function the module ovr-loopback.so exports elsewhere, reached without loading anything.
#include "net/loopback_module.h"

namespace ovl::loopback {

Result<ServeFunction> OpenLoopbackModule() { return &OvrLoopbackServeV1; }

}  // namespace ovl::loopback
