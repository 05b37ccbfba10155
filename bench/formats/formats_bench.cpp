// Varint and byte container coding against baselines in the same run:
// varints against protobuf's varint coder, and building and parsing a framed
// message with the container (pieces shared, nothing copied until joined)
// against packing the same bytes into one std::vector.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>

#include "foundation/container/container.hpp"
#include "foundation/formats/varint/varint.hpp"

namespace {

namespace varint = foundation::formats::varint;
using foundation::container::Container;
using foundation::container::Slice;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

// Values spread over all varint lengths, as message fields are.
std::vector<uint64_t> mixedValues() {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> v(4096);
  for (auto& x : v) x = rng() >> (rng() % 64);
  return v;
}

std::vector<uint8_t> packAll(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> out(values.size() * varint::kMaxLen64);
  size_t n = 0;
  for (uint64_t x : values) n += varint::PutUvarint(out.data() + n, x);
  out.resize(n);
  return out;
}

void BM_VarintEncode(benchmark::State& state) {
  auto values = mixedValues();
  std::vector<uint8_t> buf(values.size() * varint::kMaxLen64);
  for (auto _ : state) {
    size_t n = 0;
    for (uint64_t x : values) n += varint::PutUvarint(buf.data() + n, x);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_VarintEncode);

void BM_VarintEncodeProtobufBaseline(benchmark::State& state) {
  auto values = mixedValues();
  std::vector<uint8_t> buf(values.size() * varint::kMaxLen64);
  for (auto _ : state) {
    uint8_t* p = buf.data();
    for (uint64_t x : values) p = CodedOutputStream::WriteVarint64ToArray(x, p);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_VarintEncodeProtobufBaseline);

void BM_VarintDecode(benchmark::State& state) {
  auto values = mixedValues();
  auto packed = packAll(values);
  for (auto _ : state) {
    std::span<const uint8_t> in(packed);
    uint64_t sum = 0;
    while (!in.empty()) {
      auto r = varint::Unpack64(in);
      sum += r->value;
      in = in.subspan(r->n);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_VarintDecode);

void BM_VarintDecodeProtobufBaseline(benchmark::State& state) {
  auto values = mixedValues();
  auto packed = packAll(values);
  for (auto _ : state) {
    CodedInputStream in(packed.data(), static_cast<int>(packed.size()));
    uint64_t sum = 0, x = 0;
    while (in.ReadVarint64(&x)) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_VarintDecodeProtobufBaseline);

// A frame as the transport builds it: payload block, then operation ID and
// type and the total length put in front.
void BM_ContainerFrameRoundTrip(benchmark::State& state) {
  const size_t payloadSize = static_cast<size_t>(state.range(0));
  Slice payload(std::vector<uint8_t>(payloadSize, 0xab));
  for (auto _ : state) {
    Container c;
    c.AppendAsBlock(payload);
    c.PrependNumber(8 | 2);
    c.PrependLength();
    // Parse it back.
    auto len = c.GetNextN64();
    auto id = c.GetNextN32();
    auto body = c.GetNextBlock();
    benchmark::DoNotOptimize(len);
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(body->data());
  }
  state.SetBytesProcessed(state.iterations() * payloadSize);
}
BENCHMARK(BM_ContainerFrameRoundTrip)->Arg(64)->Arg(16 << 10);

// The same frame packed into one vector (payload copied) and parsed with
// the varint functions.
void BM_VectorFrameRoundTripBaseline(benchmark::State& state) {
  const size_t payloadSize = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> payload(payloadSize, 0xab);
  for (auto _ : state) {
    uint8_t head[3 * varint::kMaxLen64];
    size_t inner = varint::PutUvarint(head, 8 | 2);
    inner += varint::PutUvarint(head + inner, payloadSize);
    std::vector<uint8_t> frame;
    frame.reserve(varint::kMaxLen64 + inner + payloadSize);
    uint8_t lenBuf[varint::kMaxLen64];
    size_t lenLen = varint::PutUvarint(lenBuf, inner + payloadSize);
    frame.insert(frame.end(), lenBuf, lenBuf + lenLen);
    frame.insert(frame.end(), head, head + inner);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Parse it back.
    std::span<const uint8_t> in(frame);
    auto len = varint::Unpack64(in);
    in = in.subspan(len->n);
    auto id = varint::Unpack32(in);
    in = in.subspan(id->n);
    auto body = varint::GetNextBlock(in);
    benchmark::DoNotOptimize(body->data.data());
  }
  state.SetBytesProcessed(state.iterations() * payloadSize);
}
BENCHMARK(BM_VectorFrameRoundTripBaseline)->Arg(64)->Arg(16 << 10);

// Joining many small pieces into one slice (CompileData), against appending
// them to one vector.
void BM_ContainerCompileData(benchmark::State& state) {
  std::vector<Slice> pieces;
  for (int i = 0; i < 32; ++i) pieces.push_back(Slice(std::vector<uint8_t>(48, uint8_t(i))));
  for (auto _ : state) {
    Container c = Container::New(pieces);
    Slice all = c.CompileData();
    benchmark::DoNotOptimize(all.data());
  }
  state.SetBytesProcessed(state.iterations() * 32 * 48);
}
BENCHMARK(BM_ContainerCompileData);

void BM_VectorJoinBaseline(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> pieces;
  for (int i = 0; i < 32; ++i) pieces.emplace_back(48, uint8_t(i));
  for (auto _ : state) {
    std::vector<uint8_t> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    benchmark::DoNotOptimize(all.data());
  }
  state.SetBytesProcessed(state.iterations() * 32 * 48);
}
BENCHMARK(BM_VectorJoinBaseline);

}  // namespace
