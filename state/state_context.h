// What the readers and writers of the user's files work through: the files
// themselves, the console their lines go to, the clock that stamps the
// copies they keep and the environment that names the kubeconfig and its
// defaults. The entry builds it (as part of the commands' context)
// from the real ones; tests from fakes.
#pragma once

#include "base/clock.h"
#include "base/console.h"
#include "base/env.h"
#include "base/files.h"

namespace quill {

/// The seams of the state layer; everything it refers to outlives it.
struct StateContext {
  Console& console;
  Files& files;
  const Clock& clock;
  /// KUBECONFIG, QUILLCTL_KUBECONFIG_MERGE and the like.
  const Environment& environment;
};

}  // namespace quill
