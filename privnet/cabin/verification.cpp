/*
 * Runs both ends of a challenge exchange. CreateVerificationRequest draws a challenge and returns
 * a pending Verification beside the serialized request; SignVerificationRequest parses such a
 * request, checks it against what the signer expects, fills in the server reference and signs the
 * result; Verify opens the signed letter and compares it field by field with the pending object.
 * The client must therefore keep the pending object until the response arrives. Challenges come
 * from one process-wide random source that tests can replace, guarded by a mutex.
 */
#include "privnet/cabin/verification.hpp"

#include <mutex>

#include "crypto/letter.hpp"
#include "crypto/session.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/rng/rng.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/cabin/internal.hpp"
#include "privnet/hub/msg.hpp"

namespace privnet::cabin {

namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace dsd = foundation::formats::dsd;
namespace rng = foundation::rng;
using structs::Field;

// The last argument of each Field is its key in the JSON, so changing one breaks the exchange with
// a peer that still uses the old key.
structs::StructType<Verification> Verification::Describe() {
  return structs::Struct<Verification>(
      "cabin.Verification", Field("Challenge", &Verification::Challenge, "c"),
      Field("Purpose", &Verification::Purpose, "p"),
      Field("ClientReference", &Verification::ClientReference, "cr"),
      Field("ServerReference", &Verification::ServerReference, "sr"));
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // The OR collects differing bits: {1,2,3} against {1,2,4} leaves 3 ^ 4 = 7, so the result is
  // false. volatile keeps the compiler from ending the loop once a difference is known.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

namespace {

std::mutex randomMu;
std::function<Result<std::vector<uint8_t>>(size_t)> randomSource;  // guarded by randomMu

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Load writes through the serial into v, so callers pass an empty Verification and read it only
// when the returned error is unset.
Error parse(std::span<const uint8_t> data, Verification& v) {
  auto serial = structs::Serial::Of(v);
  return dsd::Load(data, serial).err;
}

}  // namespace

Result<std::vector<uint8_t>> randomBytes(size_t n) {
  {
    std::lock_guard<std::mutex> g(randomMu);
    // A replaced source runs with randomMu held, so it must not call randomBytes or
    // SetRandomSourceForTesting itself: the mutex is not recursive.
    if (randomSource) return randomSource(n);
  }
  return rng::Bytes(n);
}

void SetRandomSourceForTesting(std::function<Result<std::vector<uint8_t>>(size_t)> fn) {
  // Because randomBytes calls the source under this lock, a draw in progress finishes before the
  // swap, and the old function is no longer running when this returns.
  std::lock_guard<std::mutex> g(randomMu);
  randomSource = std::move(fn);
}

Result<VerificationRequest> CreateVerificationRequest(std::string_view purpose,
                                                      std::string_view clientReference,
                                                      std::string_view serverReference) {
  VerificationRequest r;
  // 32 bytes, twice the minimum that SignVerificationRequest accepts.
  auto challenge = randomBytes(verificationChallengeSize);
  if (!challenge) {
    return errors::Unexpected(errors::Wrap(challenge.error(), "failed to generate challenge"));
  }
  r.pending.Challenge = std::move(*challenge);
  r.pending.Purpose = purpose;
  r.pending.ClientReference = clientReference;
  auto data = dsd::Dump(structs::Serial::Of(r.pending), dsd::JSON);
  if (!data) {
    return errors::Unexpected(
        errors::Wrap(data.error(), "failed to serialize verification request"));
  }
  r.request = std::move(*data);
  // Only now: the request must not carry it.
  r.pending.ServerReference = serverReference;
  return r;
}

// The checks run in a fixed order and the first failure is returned, so a request with a wrong
// purpose and a wrong client reference reports the purpose.
Result<std::vector<uint8_t>> Identity::SignVerificationRequest(std::span<const uint8_t> request,
                                                               std::string_view purpose,
                                                               std::string_view clientReference,
                                                               std::string_view serverReference) {
  Verification v;
  if (Error err = parse(request, v)) {
    return errors::Unexpected(errors::Wrap(err, "failed to parse request"));
  }
  // 15 bytes are refused and 16 pass; the bound keeps the hub from signing challenges short enough
  // to repeat by chance.
  if (v.Challenge.size() < verificationChallengeMinSize) {
    return errors::Unexpected(errors::New("challenge too small"));
  }
  if (v.Purpose != purpose) return errors::Unexpected(errors::New("purpose mismatch"));
  if (v.ClientReference != clientReference) {
    return errors::Unexpected(errors::New("client reference mismatch"));
  }
  // Overwrites whatever the request carried under "sr": the signed value is the signer's own, and
  // Verify finds a disagreement with the client's.
  v.ServerReference = serverReference;
  auto data = dsd::Dump(structs::Serial::Of(v), dsd::JSON);
  if (!data) {
    return errors::Unexpected(
        errors::Wrap(data.error(), "failed to serialize verification response"));
  }
  crypto::Envelope env = signingEnvelope();
  auto session = env.Correspondence(nullptr);
  if (!session) return errors::Unexpected(errors::Wrap(session.error(), "failed to setup signer"));
  auto letter = (*session)->Close(*data);
  if (!letter) return errors::Unexpected(errors::Wrap(letter.error(), "failed to sign"));
  // The response has two layers, the signed JSON inside and the serialized letter around it;
  // Verify takes them off in reverse order.
  auto out = letter->ToDSD(dsd::JSON);
  if (!out) return errors::Unexpected(errors::Wrap(out.error(), "failed to serialize letter"));
  return out;
}

Error Verification::Verify(std::span<const uint8_t> response, const hub::Hub& h) const {
  auto letter = crypto::LetterFromDSD(response);
  if (!letter) return errors::Wrap(letter.error(), "failed to parse response");
  // The store is built from this hub's key alone, so a letter signed by another identity fails in
  // Open, whatever its content.
  hub::SingleTrustStore store(h.PublicKey);
  auto data = letter->Open(hub::hubMsgRequirements(), &store);
  if (!data) return errors::Wrap(data.error(), "failed to verify response");
  Verification got;
  if (Error err = parse(*data, got)) return errors::Wrap(err, "failed to parse verified response");
  // Ties the response to this one request: a correctly signed response to an earlier request with
  // the same purpose and references still fails here.
  if (!constantTimeEqual(Challenge, got.Challenge)) return errors::New("challenge mismatch");
  if (!constantTimeEqual(bytesOf(Purpose), bytesOf(got.Purpose))) {
    return errors::New("purpose mismatch");
  }
  if (!constantTimeEqual(bytesOf(ClientReference), bytesOf(got.ClientReference))) {
    return errors::New("client reference mismatch");
  }
  if (!constantTimeEqual(bytesOf(ServerReference), bytesOf(got.ServerReference))) {
    return errors::New("server reference mismatch");
  }
  return Error{};
}

}  // namespace privnet::cabin
