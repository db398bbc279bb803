// Linked into every Windows test program: the program-data and
// program-files folders follow the environment there too, so that tests
// point them at folders of their own as they do on Linux.
#include "platform/paths.h"

namespace {

const bool kEnvironmentFolders = [] {
  kelmoria::platform::UseEnvironmentFoldersForTests(true);
  return true;
}();

}  // namespace
