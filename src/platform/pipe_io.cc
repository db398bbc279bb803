/*
 * Holds the shared pipe errors, each made once on first use and never destroyed, so the returned
 * references stay valid during exit.
 */
#include "platform/pipe_io.h"

namespace kelmoria::platform {

const core::Error& ErrPipeStopped() {
  static const core::Error* e = new core::Error("pipe stopped");
  return *e;
}

const core::Error& ErrPipeWriteTimeout() {
  static const core::Error* e = new core::Error("pipe write timed out");
  return *e;
}

const core::Error& ErrPipePeerGone() {
  static const core::Error* e = new core::Error("pipe peer gone");
  return *e;
}

}  // namespace kelmoria::platform
