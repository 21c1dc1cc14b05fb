#include "support/error.h"

namespace tessaroune::support {

std::string format_error_chain(const Error& error) {
  if (error.empty()) return "unknown error";
  std::string out;
  for (std::size_t i = 0; i < error.chain().size(); ++i) {
    if (i > 0) out += ": ";
    out += error.chain()[i];
  }
  return out;
}

}  // namespace tessaroune::support
