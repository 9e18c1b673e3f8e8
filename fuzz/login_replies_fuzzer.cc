// Every reply of the platform login services, parsed from peer bytes: the
// first byte picks the message, the rest is its wire form. Each parse is
// read field by field, rendered (plain and redacted), and protocol
// settings go through their checks; nothing may crash or leak.
#include <cstddef>
#include <cstdint>

#include "login/gen/auth.pbio.h"
#include "login/gen/deployments.pbio.h"
#include "login/gen/development_authentication.pbio.h"
#include "login/gen/development_login.pbio.h"
#include "login/gen/receptionist.pbio.h"
#include "login/login_log.h"
#include "login/protocol_capabilities.h"
#include "login/status_translation.h"

namespace {

namespace runtime = pbio_temporary::quendalith::platform::runtime;
namespace locator = pbio_temporary::quendalith::platform::locator;
namespace player_auth = pbio_temporary::quendalith::platform::player_auth;
using quendalith::pbio::lib::ByteSpan;
using quendalith::pbio::lib::PbioRoot;

// Turns each input into one login reply: the first byte selects the message type and the rest goes
// to Parse, which merges it into a fresh root and renders that root both ways, even when the merge
// failed. In most cases the merge result then decides whether fields are read. Protocol settings
// found in a reply go on to Settings, which parses them and renders the details.
template <typename Message>
bool Parse(PbioRoot<Message>& root, ByteSpan bytes) {
  const bool ok = root->MergeFrom(bytes).ok();
  (void)root->DebugString();
  (void)quendalith::login::RedactedDebugString(*root);
  return ok;
}

void Settings(ByteSpan bytes) {
  // The same bytes are parsed once per connection type. The other parameters stay
  // value-initialised and the details are made anew, so the type is the only difference between
  // the passes.
  for (std::uint8_t type : {0, 4}) {
    worker::c::Worker_ConnectionParameters parameters{};
    parameters.network.connection_type = type;
    PbioRoot<runtime::BridgeConnectionDetails> details;
    (void)quendalith::ParseProtocolSettings(parameters, bytes, *details);
    (void)details->DebugString();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap round.
  if (size == 0) return 0;
  const ByteSpan bytes(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      PbioRoot<runtime::LoginResponse> r;
      if (Parse(r, bytes)) Settings(r->protocol_settings());
      break;
    }
    case 1: {
      PbioRoot<locator::ListDeploymentsResponse> r;
      if (Parse(r, bytes)) {
        for (std::uint32_t i = 0; i < r->deployments_size(); ++i) {
          const auto d = r->deployments(i);
          // The id is a sub-message that may be missing, so its name is read only once the test
          // has found it.
          if (const auto id = d.deployment_id()) (void)quendalith::CleanPeerText(id->name());
          (void)quendalith::CleanPeerText(d.description());
          (void)d.users_capacity();
        }
      }
      break;
    }
    case 2: {
      PbioRoot<locator::QueueForDeploymentResponse> r;
      if (Parse(r, bytes)) (void)(r->queue_token().size() + r->status() + r->queue_position());
      break;
    }
    case 3: {
      PbioRoot<locator::LoginToDeploymentResponse> r;
      if (Parse(r, bytes)) Settings(r->protocol_settings());
      break;
    }
    case 4: {
      PbioRoot<locator::LoginResponse> r;
      if (Parse(r, bytes)) {
        // A reported failure takes the place of settings: they are parsed only when none is set.
        if (const auto failure = r->failure()) {
          (void)quendalith::CleanPeerText(failure->description());
        } else {
          Settings(r->protocol_settings());
        }
      }
      break;
    }
    case 5: {
      PbioRoot<locator::ExchangeSteamTokenResponse> r;
      Parse(r, bytes);
      break;
    }
    case 6: {
      PbioRoot<player_auth::CreateLoginTokensResponse> r;
      if (Parse(r, bytes)) {
        for (std::uint32_t i = 0; i < r->login_token_details_size(); ++i) {
          const auto entry = r->login_token_details(i);
          for (std::uint32_t t = 0; t < entry.tags_size(); ++t) (void)entry.tags(t);
          (void)entry.login_token();
        }
      }
      break;
    }
    // Only remainder 7 lands here, for example first byte 15. The raw bytes also go to Settings
    // whatever Parse returned, so settings are reached without a valid reply around them.
    default: {
      PbioRoot<player_auth::CreateDevelopmentPlayerIdentityTokenResponse> r;
      Parse(r, bytes);
      Settings(bytes);
      break;
    }
  }
  return 0;
}
