#include "platform/dynamic_library.h"

namespace ovl::libraries {

std::string LoadFailure(std::string_view soname, std::string_view reason,
                        std::string_view package) {
  if (reason.starts_with(soname) && reason.substr(soname.size()).starts_with(": ")) {
    reason.remove_prefix(soname.size() + 2);
  }
  std::string message = "loading ";
  message.append(soname).append(": ");
  message.append(reason.empty() ? std::string_view("cannot be opened") : reason);
  message.append("; install ").append(package);
  return message;
}

}  // namespace ovl::libraries
