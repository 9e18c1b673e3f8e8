// One reliability layer fed crafted datagrams, with a capturing socket, a
// test clock and a plug-in that records notifications (gtest fixture).
#ifndef QUENDALITH_RAKNET_TESTING_ONE_LAYER_H_
#define QUENDALITH_RAKNET_TESTING_ONE_LAYER_H_

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "external/raknet/Source/datagram_header_format.h"
#include "external/raknet/Source/reliability_layer.h"
#include "external/raknet/Source/testing/layer_pair.h"

namespace RakNet::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes Of(const BitStream& s) { return Bytes(s.GetData(), s.GetData() + s.GetNumberOfBytesUsed()); }
inline Bytes Of(const std::vector<char>& v) { return Bytes(v.begin(), v.end()); }

// A message record over `payload` (which must outlive it), other fields 0.
inline InternalPacket Record(PacketReliability kind, std::uint32_t number, Bytes& payload) {
  InternalPacket m;
  // The fields not set below stay zero because of this fill, so it has to come before the
  // assignments.
  std::memset(static_cast<void*>(&m), 0, sizeof(m));
  m.reliability = kind;
  m.messageNumber = number;
  // The length is in bits: a 3-byte payload gives 24.
  m.bitLength = static_cast<std::uint32_t>(payload.size() * 8);
  // Borrows the vector's buffer, so growing `payload` after this call can also leave the record
  // dangling.
  m.data = payload.data();
  return m;
}

class RecordingPlugin : public PluginInterface2 {
 public:
  void OnReliabilityLayerNotification(const char* text, std::uint32_t, const SystemAddress&,
                                      bool) override {
    // Stored as a std::string copy, so a test can read it after the notifying call has returned.
    texts.emplace_back(text);
  }
  std::vector<std::string> texts;
};

// One layer, a capturing socket and a test clock.
class OneLayer : public ::testing::Test {
 protected:
  OneLayer() {
    layer.Reset(true, 1492, false);
    plugins.Insert(&plugin);
    // Reads the real clock once; from here time moves only through Update, so timing does not
    // depend on how fast a test runs.
    now = GetTimeUS() + 1000;
  }
  // Hands the datagram to the layer at the current test time without advancing it, so several Feed
  // calls in a row arrive at the same instant.
  bool Feed(const Bytes& datagram) {
    return layer.HandleSocketReceiveFromConnectedPlayer(
        reinterpret_cast<const char*>(datagram.data()), static_cast<std::uint32_t>(datagram.size()),
        remote, plugins, 1492, &socket, nullptr, now, scratch);
  }
  // Advances the clock before updating, so the layer already sees the new time. The step is in
  // microseconds; the default is one millisecond.
  void Update(TimeUS step = 1000) {
    now += step;
    layer.Update(&socket, remote, 1492, now, 0, plugins, nullptr, scratch);
  }
  // Drains the layer until Receive reports 0 bits. A second call returns only what became ready in
  // between.
  std::vector<Bytes> Delivered() {
    std::vector<Bytes> out;
    unsigned char* data;
    for (std::uint32_t bits; (bits = layer.Receive(&data)) != 0;) {
      out.emplace_back(data, data + BitsToBytes(bits));
      // The buffer handed out by Receive is released here, after its bytes have been copied.
      rakFree_Ex(data, __FILE__, __LINE__);
    }
    return out;
  }
  static InternalPacket Message(PacketReliability kind, std::uint32_t number, Bytes& payload) {
    return Record(kind, number, payload);
  }
  // Serializes the header, then the records in vector order, so a test can build gaps, repeats or
  // reordering by choosing the numbers itself.
  static Bytes Datagram(std::uint32_t number, const std::vector<InternalPacket>& messages,
                        bool continuous = false) {
    BitStream s;
    DatagramHeaderFormat header;
    header.datagramNumber = number;
    header.isContinuousSend = continuous;
    header.Serialize(&s);
    for (const InternalPacket& m : messages) WriteToBitStreamFromInternalPacket(&s, &m);
    return Of(s);
  }
  // Turns the list into plain pairs that gtest can compare and print.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Ranges(const DataStructures::RangeList& l) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t i = 0; i < l.Size(); ++i) out.emplace_back(l[i].minIndex, l[i].maxIndex);
    return out;
  }

  ReliabilityLayer layer;
  CaptureSocket socket;
  RecordingPlugin plugin;
  // Holds a pointer to `plugin`; being declared after it, the list is destroyed first.
  ReliabilityLayer::PluginList plugins;
  BitStream scratch;
  SystemAddress remote{"10.0.0.9", 9};
  TimeUS now;
};

}  // namespace RakNet::testing

#endif  // QUENDALITH_RAKNET_TESTING_ONE_LAYER_H_
