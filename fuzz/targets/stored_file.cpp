// The files the agent reads back, decoded by the file rules: the first byte
// picks the file, the rest is its content. One target serves them all
// because one reader and one table-driven decoder lie under each, so an
// input that reaches deep into one file's shape teaches the fuzzer the
// others too. Whatever decodes must be written back to the same bytes (a
// rewrite never changes a file it did not mean to), and the checks the
// agent makes on the decoded file run too.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "kestrel/config.hpp"
#include "kestrel/enroll.hpp"
#include "kestrel/policy/remote_target_policy.hpp"
#include "kestrel/policy/saved_target_policy.hpp"
#include "kestrel/policy/target_policy_state.hpp"
#include "kestrel/policy/targets.hpp"
#include "link/files.hpp"
#include "support/check.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace kestrel;
using fuzz::check;

constexpr const char* deviceId = "device-0001";

// A decoded file written again decodes to a record that writes the same bytes.
template <class T>
void roundTrips(const T& record) {
  std::string written = link::EncodeJSON(record);
  auto again = link::DecodeFile<T>(written);
  check(again.ok(), "a written file decodes");
  check(link::EncodeJSON(*again) == written, "a written file reads back to the same record");
}

template <class T>
link::Result<T> decodes(std::string_view content) {
  auto decoded = link::DecodeFile<T>(content);
  if (decoded) roundTrips(*decoded);
  return decoded;
}

// Written plainly: the agent's own atomic write flushes to the disk, which
// would cost more than everything else the run does.
std::string fileWith(std::string_view content, const char* name) {
  std::string path = link::JoinPath(fuzz::scratchDir(), name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  check(out.good(), "scratch file written");
  return path;
}

// The provisioning file as start-up loads it, then the policy state it builds.
void provisioningFile(std::string_view content) {
  auto cfg = loadConfig(fileWith(content, "agent.json"));
  if (!cfg) return;
  roundTrips(*cfg);
  auto state =
      policy::newTargetPolicy(deviceId, cfg->Targets, cfg->RemoteTargetPolicy, cfg->MaxConnections,
                              link::JoinPath(fuzz::scratchDir(), "absent.json"));
  if (state) check(policy::validTargets(cfg->Targets), "a built policy state has valid targets");
}

void identityFile(std::string_view content) { (void)decodes<identity>(content); }

// The saved policy as the policy state reads it at start, under a permission
// for every port, over a valid configured table.
void savedPolicyFile(std::string_view content) {
  (void)decodes<policy::savedTargetPolicy>(content);
  policy::remoteTargetPolicy everything{std::vector<policy::portRange>{{1, 65535}}};
  auto state = policy::newTargetPolicy(deviceId, link::json::IntMap{{"ssh", 22}}, everything, 0,
                                       fileWith(content, "target-policy.json"));
  if (!state) return;
  auto report = (*state)->status();
  check(report.TargetPolicyVersion >= 0 && report.TargetPolicyVersion <= policy::maxPolicyVersion,
        "a loaded policy version is in range");
}

// The local permission as it stands in the provisioning file.
void localPermission(std::string_view content) {
  auto remote = decodes<policy::remoteTargetPolicy>(content);
  if (!remote) return;
  auto state = policy::newTargetPolicy(deviceId, link::json::IntMap{{"ssh", 22}}, *remote, 0,
                                       link::JoinPath(fuzz::scratchDir(), "absent.json"));
  if (state) {
    check(remote->AllowedPortRanges && !remote->AllowedPortRanges->empty(),
          "an accepted permission has ranges");
    check(remote->permits(22), "an accepted permission holds the configured targets");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: provisioningFile(content); break;
    case 1: identityFile(content); break;
    case 2: savedPolicyFile(content); break;
    default: localPermission(content); break;
  }
  return 0;
}
