#pragma once

#include <memory>
#include <ostream>

#include "api/client.h"
#include "config/config.h"
#include "token/token.h"

namespace ovl::cli {

// What a command handler works with. The start-up step fills config, tokens and client
// (all but `version`); handlers borrow them and only read the human flag.
struct Context {
  std::ostream& out;
  std::ostream& err;
  bool human = false;
  std::unique_ptr<config::Config> config;
  std::unique_ptr<token::Manager> tokens;
  std::unique_ptr<api::Client> client;
};

}  // namespace ovl::cli
