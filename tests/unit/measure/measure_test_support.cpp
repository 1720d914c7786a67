#include "unit/measure/measure_test_support.hpp"

#include "support/test_support.hpp"

namespace agent::measure {

std::string ReadFixture(const std::string& name) {
  return test::ReadFile(std::string(AGENT_FAKES_DIR) + "/measure/" + name);
}

} // namespace agent::measure
