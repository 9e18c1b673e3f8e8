// Deployment lists of realistic size come back whole through the exported
// list call: the reply's memory bound admits tens of thousands of ordinary
// deployments (refusing only shapes that cost far more than their bytes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "login/locator_communicator.h"
#include "login/testing/login.h"
#include "quendalith/c_worker_locator.h"

namespace quendalith {
namespace {

namespace locator = pbio_temporary::quendalith::platform::locator;
using namespace worker::c;  // NOLINT: the C types under test

std::string Delimited(std::uint8_t tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  std::size_t length = body.size();
  do {
    out.push_back(static_cast<char>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
    length >>= 7;
  } while (length != 0);
  return out + body;
}

std::string Name(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "deployment_%06zu", i);
  return name;
}

// A deployment as a locator lists it, some 60 wire bytes: its id's name, a
// description, the assembly and three counts.
std::string Deployment(std::size_t i) {
  std::string body = Delimited(0x0a, Delimited(0x12, Name(i)));
  body += Delimited(0x12, "physics world " + std::to_string(i % 1000));
  body += Delimited(0x1a, "assembly_v12");
  body += std::string("\x20\x03\x28\x2a\x30\xe8\x07", 7);
  return Delimited(0x0a, body);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

struct Seen {
  std::uint32_t count = 0;
  std::string error;
  std::string first;
  std::string last;
  std::string last_description;
  std::uint32_t last_capacity = 0;
};

void OnList(void* user_data, const Worker_DeploymentList* list) {
  auto& seen = *static_cast<Seen*>(user_data);
  seen.count = list->count;
  if (list->error_text != nullptr) seen.error = list->error_text;
  if (list->count == 0) return;
  const Worker_DeploymentInfo& last = list->entries[list->count - 1];
  if (list->entries[0].name != nullptr) seen.first = list->entries[0].name;
  if (last.name != nullptr) seen.last = last.name;
  if (last.description != nullptr) seen.last_description = last.description;
  seen.last_capacity = last.users_capacity;
}

TEST(LocatorDeploymentList, TensOfThousandsOfDeploymentsComeBackWhole) {
  for (const std::size_t n : {std::size_t{20000}, std::size_t{160000}}) {
    std::string reply;
    for (std::size_t i = 0; i < n; ++i) reply += Deployment(i);
    ASSERT_LT(reply.size(), n * 64) << "not the realistic size";
    nlohmann::json script;
    script[locator::LocateService::ListDeploymentsForProject::kPath] = {{{"raw_hex", Hex(reply)}}};
    testing::StubServices stub(script);
    Worker_LocatorParameters parameters{};
    parameters.project = "proj";
    parameters.credential_kind = WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
    parameters.login_token_credentials.token = "token";
    parameters.insecure = 1;
    Worker_Locator* client = Worker_Locator_Create("127.0.0.1", stub.port(), &parameters);
    ASSERT_NE(client, nullptr);
    Worker_DeploymentListFuture* future = Worker_Locator_GetDeploymentListAsync(client);
    ASSERT_NE(future, nullptr);
    Seen seen;
    Worker_DeploymentListFuture_Get(future, nullptr, &seen, &OnList);
    EXPECT_EQ(seen.error, "") << n;
    EXPECT_EQ(seen.count, n);
    EXPECT_EQ(seen.first, Name(0));
    EXPECT_EQ(seen.last, Name(n - 1));
    EXPECT_EQ(seen.last_description, "physics world " + std::to_string((n - 1) % 1000));
    EXPECT_EQ(seen.last_capacity, 1000u);
    Worker_DeploymentListFuture_Destroy(future);
    Worker_Locator_Destroy(client);
  }
}

}  // namespace
}  // namespace quendalith
