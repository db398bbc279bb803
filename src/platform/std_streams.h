// The process's standard streams at start.
//
// A process started with one of them closed would hand that descriptor to
// the next file it opens (a log file, say), and whatever is then written to
// "standard output" lands in that file. Thread-unsafe: call first in main,
// before anything opens a file.
#ifndef KELMORIA_PLATFORM_STD_STREAMS_H_
#define KELMORIA_PLATFORM_STD_STREAMS_H_

namespace kelmoria::platform {

// Opens each closed descriptor of 0, 1 and 2 on the null device; open ones
// are left alone. Nothing is reported: with no null device there is no
// stream to report on either.
void EnsureStandardStreams();

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_STD_STREAMS_H_
