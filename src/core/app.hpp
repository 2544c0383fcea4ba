// The application handle every command body and every job start receives:
// the shell port and the process-wide state the shell manages.
#pragma once
#include "core/chain/chains.hpp"
#include "core/jobs/running.hpp"
#include "core/keys.hpp"
#include "core/shell.hpp"

namespace varnelle {

struct App {
  Shell& shell;
  jobs::Running& running;
  chain::Chains& chains;
  keys::KeyStore& keys = keys::shared();
};

}  // namespace varnelle
