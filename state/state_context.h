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

namespace quill::state {

/// The seams of the state layer; everything it refers to outlives it.
struct StateContext {
  base::Console& console;
  base::Files& files;
  const base::Clock& clock;
  /// KUBECONFIG, QUILLCTL_KUBECONFIG_MERGE and the like.
  const base::Environment& environment;
};

}  // namespace quill::state
