// The platform's gRPC services as types: each method type fixes its path on
// the wire and its request and response classes, for the typed channel
// (service_channel.h).
#ifndef QUENDALITH_LOGIN_PLATFORM_SERVICES_H_
#define QUENDALITH_LOGIN_PLATFORM_SERVICES_H_

#include "login/gen/auth.pbio.h"
#include "login/gen/deployments.pbio.h"
#include "login/gen/development_authentication.pbio.h"
#include "login/gen/development_login.pbio.h"
#include "login/gen/receptionist.pbio.h"
#include "login/reply_bounds.h"

namespace pbio_temporary::quendalith::platform::runtime {
// Used as a type, not as an object: it is the argument of ngrpc::Channel in
// receptionist_communicator.h, and the Service alias in its method type leads from the call back
// to it.
struct ReceptionistService {
  // Passed as the template argument of MakeCall. LoginRequest and LoginResponse resolve in this
  // runtime namespace; the locator namespace below has its own pair under the same names.
  struct Login {
    using Service = ReceptionistService;
    using Request = LoginRequest;
    using Response = LoginResponse;
    // A gRPC path is a slash, the proto package and service, a slash and the method. It lacks the
    // pbio_temporary prefix of the C++ namespace, so it cannot be derived from the type's
    // qualified name.
    static constexpr const char* kPath = "/quendalith.platform.runtime.ReceptionistService/Login";
  };
};
}  // namespace pbio_temporary::quendalith::platform::runtime

namespace pbio_temporary::quendalith::platform::locator {
struct LocateService {
  struct ListDeploymentsForProject {
    using Service = LocateService;
    using Request = ListDeploymentsForProjectRequest;
    using Response = ListDeploymentsResponse;
    static constexpr const char* kPath =
        "/quendalith.platform.locator.LocateService/ListDeploymentsForProject";
    // The leading :: is needed: inside pbio_temporary::quendalith a plain quendalith would find
    // the nested namespace first. The function also shares its name with the type it returns,
    // which the full qualification keeps apart.
    static const ::quendalith::login::ReplyShape& ReplyShape() {
      return ::quendalith::login::DeploymentListShape();
    }
  };
  struct QueueForDeployment {
    using Service = LocateService;
    using Request = QueueForDeploymentRequest;
    using Response = QueueForDeploymentResponse;
    static constexpr const char* kPath =
        "/quendalith.platform.locator.LocateService/QueueForDeployment";
  };
  struct LoginToDeployment {
    using Service = LocateService;
    using Request = LoginToDeploymentRequest;
    using Response = LoginToDeploymentResponse;
    static constexpr const char* kPath =
        "/quendalith.platform.locator.LocateService/LoginToDeployment";
  };
};
// A service of its own rather than a method of LocateService, so a channel typed on LocateService
// is a different type. Its Login takes the locator namespace's LoginRequest, not the
// receptionist's.
struct LocateServiceV2 {
  struct Login {
    using Service = LocateServiceV2;
    using Request = LoginRequest;
    using Response = LoginResponse;
    static constexpr const char* kPath = "/quendalith.platform.locator.LocateServiceV2/Login";
  };
};
struct AuthService {
  struct ExchangeSteamToken {
    using Service = AuthService;
    using Request = ExchangeSteamTokenRequest;
    using Response = ExchangeSteamTokenResponse;
    static constexpr const char* kPath =
        "/quendalith.platform.locator.AuthService/ExchangeSteamToken";
  };
};
}  // namespace pbio_temporary::quendalith::platform::locator

namespace pbio_temporary::quendalith::platform::player_auth {
struct DevelopmentLoginService {
  struct CreateLoginTokens {
    using Service = DevelopmentLoginService;
    using Request = CreateLoginTokensRequest;
    using Response = CreateLoginTokensResponse;
    static constexpr const char* kPath =
        "/quendalith.platform.player_auth.DevelopmentLoginService/CreateLoginTokens";
    // Besides ListDeploymentsForProject, the one method here that names a reply shape.
    static const ::quendalith::login::ReplyShape& ReplyShape() {
      return ::quendalith::login::LoginTokensShape();
    }
  };
};
struct DevelopmentAuthenticationService {
  struct CreateDevelopmentPlayerIdentityToken {
    using Service = DevelopmentAuthenticationService;
    using Request = CreateDevelopmentPlayerIdentityTokenRequest;
    using Response = CreateDevelopmentPlayerIdentityTokenResponse;
    // Two adjacent literals that the language joins into one path; the slash before the method
    // closes the first.
    static constexpr const char* kPath =
        "/quendalith.platform.player_auth.DevelopmentAuthenticationService/"
        "CreateDevelopmentPlayerIdentityToken";
  };
};
}  // namespace pbio_temporary::quendalith::platform::player_auth

#endif  // QUENDALITH_LOGIN_PLATFORM_SERVICES_H_
