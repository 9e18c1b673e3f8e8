// Socket-library start-up reference counting: nothing to start on this
// platform, so both calls do nothing. The peer still pairs them.
#ifndef QUENDALITH_RAKNET_WSA_STARTUP_SINGLETON_H_
#define QUENDALITH_RAKNET_WSA_STARTUP_SINGLETON_H_

namespace RakNet {

class WSAStartupSingleton {
 public:
  static void AddRef() {}
  static void Deref() {}
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_WSA_STARTUP_SINGLETON_H_
