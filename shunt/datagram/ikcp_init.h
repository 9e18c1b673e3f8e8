// Points the KCP engine's allocation hooks at the library's allocator.
#ifndef QUENDALITH_SHUNT_DATAGRAM_IKCP_INIT_H_
#define QUENDALITH_SHUNT_DATAGRAM_IKCP_INIT_H_

namespace quendalith::shunt::protocol {

// The first call in the process installs Allocator::Malloc and
// Allocator::Free as the engine's hooks (thread-safe, once); later calls do
// nothing. Call it before creating any control block.
void EnsureIkcpIsInitialized();

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_DATAGRAM_IKCP_INIT_H_
