/*
 * Implements the BIO callbacks that let OpenSSL exchange datagrams through memory with message
 * boundaries kept. Create attaches a heap-allocated state to the BIO and Destroy frees it; between
 * them Write appends to the state's queue and Read takes from its front. A buffer that was read
 * becomes the spare that a later Write can fill.
 */
#include "shunt/datagram/datagram_memory_bio.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "foundations/qsl_memory.h"

namespace quendalith::shunt::datagram {
namespace DatagramMemoryBio {

DatagramMemoryBioState* StateOf(BIO* bio) {
  return bio == nullptr ? nullptr : static_cast<DatagramMemoryBioState*>(BIO_get_data(bio));
}

int Create(BIO* bio) {
  if (bio == nullptr) return 0;
  BIO_set_init(bio, 1);
  // From here the BIO's data pointer owns the state, until Destroy takes it back.
  BIO_set_data(bio, qsl::make_unique<DatagramMemoryBioState>().release());
  BIO_set_flags(bio, 0);
  return BIO_get_data(bio) != nullptr ? 1 : 0;
}

int Destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  BIO_set_init(bio, 0);
  // Takes back the ownership Create released, so the state is freed on return, after the BIO's
  // pointer has been cleared.
  qsl::unique_ptr<DatagramMemoryBioState> state(StateOf(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

int Write(BIO* bio, const char* data, int length) {
  DatagramMemoryBioState* state = StateOf(bio);
  if (state == nullptr || length < 0) return 0;
  BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  const auto size = static_cast<std::size_t>(length);
  qsl::small_devector<std::uint8_t> datagram;
  // The spare has to hold the front room too: a 100-byte datagram needs a capacity of 116.
  if (state->spare.capacity() >= DatagramMemoryBioState::kFrontRoom + size) {
    datagram = std::move(state->spare);
    datagram.clear_to_front_room(DatagramMemoryBioState::kFrontRoom);
  } else {
    datagram = qsl::small_devector<std::uint8_t>(DatagramMemoryBioState::kFrontRoom, size,
                                                 qsl::initial_capacity_tag{});
  }
  if (size > 0) std::memcpy(datagram.extend_back(size), data, size);
  state->queue.push_back(std::move(datagram));
  return length;
}

int Read(BIO* bio, char* buffer, int length) {
  DatagramMemoryBioState* state = StateOf(bio);
  if (state == nullptr) return 0;
  BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  // With a 100-byte buffer and queued sizes 300, 200 and 50, this drops two and leaves the 50-byte
  // one for the read below.
  while (!state->queue.empty() && length >= 0 &&
         state->queue.front().size() > static_cast<std::size_t>(length)) {
    // Never readable whole: drop it rather than block the queue for good.
    state->queue.pop_front();
    ++state->dropped;
  }
  if (state->queue.empty() || length < 0) {
    // -1 together with the read and retry flags tells OpenSSL to try later instead of treating the
    // empty queue as an error.
    BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
  auto& front = state->queue.front();
  const std::size_t size = front.size();
  if (size > 0) std::memcpy(buffer, front.data(), size);
  if (!state->peek) {
    // The buffer has to be moved out before pop_front destroys the element.
    state->spare = std::move(front);
    state->queue.pop_front();
  }
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

long Ctrl(BIO* bio, int command, long argument, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_SET_PEEK_MODE: {
      DatagramMemoryBioState* state = StateOf(bio);
      if (state != nullptr) state->peek = argument != 0;
      return 1;
    }
    default: return 0;
  }
}

}  // namespace DatagramMemoryBio

const BIO_METHOD* DatagramMemoryBioMethod() {
  // The initialiser runs once, even with concurrent first calls, so callers share one method
  // table.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "datagram_memory");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, &DatagramMemoryBio::Write);
    BIO_meth_set_read(m, &DatagramMemoryBio::Read);
    BIO_meth_set_ctrl(m, &DatagramMemoryBio::Ctrl);
    BIO_meth_set_create(m, &DatagramMemoryBio::Create);
    BIO_meth_set_destroy(m, &DatagramMemoryBio::Destroy);
    return m;
  }();
  return method;
}

}  // namespace quendalith::shunt::datagram
