// The application handle every command body receives: the shell and the
// process-wide state the shell manages.
#pragma once
#include "core/chains.hpp"
#include "core/jobs/running.hpp"
#include "core/keys.hpp"
#include "shell/shell.hpp"

namespace varnelle::commands {

struct App {
  Shell& shell;
  jobs::Running& running;
  chain::Chains& chains;
  keys::KeyStore& keys = keys::shared();
};

}  // namespace varnelle::commands
