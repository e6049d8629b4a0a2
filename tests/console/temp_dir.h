// A temporary directory with short paths (the capture prompts keep at most 39 characters).
#pragma once

#include <string>

#include "support/files.h"
#include "support/frames.h"

namespace satcon::test {

// Always under /tmp, whatever $TMPDIR says, so the paths typed at the prompts stay short.
class TempDir : public support::TempDir {
 public:
  TempDir() : support::TempDir("/tmp") {}
};

using support::as_string;

}  // namespace satcon::test
