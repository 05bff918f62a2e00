// HandleCapsule's one argument is the capsule's address, recorded with the first bytes there.
#include "scenario/handoff_calls.h"

#include "scenario/application_names.h"

namespace capsule_tool {

std::vector<Handoff> handoffs(const capsule_sim::RunTrace &record) {
  std::vector<Handoff> found;
  const capsule_sim::PpiFunction handle_capsule = handle_capsule_function();
  for (const capsule_sim::ServiceCall &call : record.calls) {
    // Could a call of that function record no capsule (a damaged or hand-made stream)? Then it
    // handed off nothing the reports could show.
    if (call.ppi != handle_capsule || call.arguments.empty() || call.pointed_at.empty()) continue;
    found.push_back({static_cast<uint32_t>(call.arguments[0].number), call.pointed_at[0]});
  }
  return found;
}

}  // namespace capsule_tool
