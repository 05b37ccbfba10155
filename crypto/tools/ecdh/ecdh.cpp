/*
 * Makes, loads, stores and burns key-exchange keys and computes shared secrets, through OpenSSL
 * for the NIST curves and libsodium for X25519. InitComponent registers one tool per curve, and
 * the NIST tools hand their instances a common curve record that ready() completes on first use.
 * Keys live as objects in a signet: GenerateKey or LoadKey puts them there, StoreKey turns them
 * into bytes, and MakeSharedKey combines the local private key with the remote public one. The
 * NIST code checks points and scalars again before each exchange.
 */
#include "crypto/tools/ecdh/ecdh.hpp"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "crypto/tools/ossl.hpp"
#include "crypto/tools/storedkey.hpp"

namespace crypto::tools::ecdh {

namespace errors = foundation::errors;

// One NIST curve, made once and shared read-only by all instances.
struct nistCurve {
  int nid = 0;
  size_t byteLen = 0;
  EC_GROUP* group = nullptr;
  // Borrowed from group and valid as long as it is; not to be freed on its own.
  const BIGNUM* order = nullptr;
  BIGNUM* p = nullptr;
  std::once_flag once;  // guards setting up group, order and p
};

namespace {

// A generator that keeps giving scalars outside the group order is broken;
// with a sound source a retry is needed with probability below 2^-32.
constexpr int kScalarAttempts = 64;

// The record is never freed, since tool factories and keys refer to it by plain pointer for the
// life of the process.
nistCurve* newCurve(int nid, size_t byteLen) {
  return new nistCurve{.nid = nid, .byteLen = byteLen};
}

// The curve's group, set up on first use: that starts OpenSSL, which a
// process that never exchanges a key need not pay for when it starts.
const nistCurve& ready(const nistCurve* curve) {
  auto* c = const_cast<nistCurve*>(curve);  // made by newCurve, never const
  // Concurrent first callers wait here until the record is complete. If setup throws, the flag
  // stays unset and the next call tries again.
  std::call_once(c->once, [c] {
    c->group = EC_GROUP_new_by_curve_name(c->nid);
    c->p = BN_new();
    if (c->group == nullptr || c->p == nullptr ||
        EC_GROUP_get_curve(c->group, c->p, nullptr, nullptr, nullptr) != 1) {
      throw std::runtime_error("cannot set up an elliptic curve");
    }
    c->order = EC_GROUP_get0_order(c->group);
  });
  return *c;
}

Error invalidKey() {
  ossl::Clear();
  return ErrInvalidKey();
}

// Only leading zeros go: 00 00 05 00 becomes 05 00, and an all-zero input becomes empty. LoadKey
// gets the full width back through affine().
Bytes stripLeadingZeros(ByteView b) {
  auto it = std::find_if(b.begin(), b.end(), [](uint8_t v) { return v != 0; });
  return Bytes(it, b.end());
}

// point returns the affine point (x, y) when both coordinates lie below the
// field prime and the point is on the curve, else null.
ossl::ECPoint point(const nistCurve& c, ByteView x, ByteView y, BN_CTX* ctx) {
  // The bytes are read as a big-endian number, so a coordinate with its leading zeros stripped
  // gives the same value as a padded one.
  ossl::BN bx(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr));
  ossl::BN by(BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr));
  ossl::ECPoint pt(EC_POINT_new(c.group));
  if (!bx || !by || !pt) throw std::bad_alloc();
  // Values from the prime upwards would stand for smaller ones again; refusing them leaves one
  // accepted pair of coordinates per point.
  if (BN_cmp(bx.get(), c.p) >= 0 || BN_cmp(by.get(), c.p) >= 0) return nullptr;
  if (EC_POINT_set_affine_coordinates(c.group, pt.get(), bx.get(), by.get(), ctx) != 1 ||
      EC_POINT_is_on_curve(c.group, pt.get(), ctx) != 1) {
    ossl::Clear();
    return nullptr;
  }
  return pt;
}

// scalar returns the secret as a number when it lies in [1, order-1].
ossl::BN scalar(const nistCurve& c, ByteView d) {
  ossl::BN k(BN_secure_new());
  if (!k || BN_bin2bn(d.data(), static_cast<int>(d.size()), k.get()) == nullptr) {
    throw std::bad_alloc();
  }
  // Asks OpenSSL for its constant-time code paths when it computes with this number.
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // Zero would lead to the point at infinity, and larger values only repeat smaller ones: order +
  // 1 acts like 1.
  if (BN_is_zero(k.get()) || BN_cmp(k.get(), c.order) >= 0) return nullptr;
  return k;
}

// affine writes the point's coordinates, each padded to the curve's length.
bool affine(const nistCurve& c, const EC_POINT* pt, Bytes& x, Bytes& y, BN_CTX* ctx) {
  ossl::BN bx(BN_new()), by(BN_new());
  if (!bx || !by) throw std::bad_alloc();
  // Fails for the point at infinity, which has no affine coordinates.
  if (EC_POINT_get_affine_coordinates(c.group, pt, bx.get(), by.get(), ctx) != 1) return false;
  x.assign(c.byteLen, 0);
  y.assign(c.byteLen, 0);
  return BN_bn2binpad(bx.get(), x.data(), static_cast<int>(c.byteLen)) > 0 &&
         BN_bn2binpad(by.get(), y.data(), static_cast<int>(c.byteLen)) > 0;
}

// publicOf computes k·G into (x, y).
bool publicOf(const nistCurve& c, const BIGNUM* k, Bytes& x, Bytes& y, BN_CTX* ctx) {
  ossl::ECPoint pt(EC_POINT_new(c.group));
  if (!pt) throw std::bad_alloc();
  // A scalar in this position multiplies the curve's generator; MakeSharedKey leaves it null and
  // passes its scalar with the peer's point instead.
  return EC_POINT_mul(c.group, pt.get(), k, nullptr, nullptr, ctx) == 1 &&
         affine(c, pt.get(), x, y, ctx);
}

ossl::BNCtx newCtx() {
  ossl::BNCtx ctx(BN_CTX_secure_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// Gives null both for an absent key and for a key of another type. The result is a borrowed
// pointer that lasts only while something else, such as the signet, holds the key.
template <class K>
K* kindOf(const KeyPtr& key) {
  return dynamic_cast<K*>(key.get());
}

// Unlike a plain fill, this wipe is not optimised away. The size stays the same.
void zero(Bytes& b) { OPENSSL_cleanse(b.data(), b.size()); }

}  // namespace

// NistCurve

Error NistCurve::GenerateKey(SignetInt& signet) {
  const nistCurve& c = ready(curve_);
  // Unused high bits of the first byte. P-521 has 66 * 8 - 521 = 7, so the mask below is 0xFF >> 7
  // = 0x01; the other three curves have 0 and keep the whole byte. Without the mask nearly every
  // P-521 candidate would exceed the order.
  const int excessBits = static_cast<int>(c.byteLen * 8) - BN_num_bits(c.order);
  auto priv = std::make_shared<NistPrivateKey>();
  priv->curve = curve_;
  priv->scalar.assign(c.byteLen, 0);
  ossl::BN k;
  // Unsuitable candidates are thrown away and not reduced modulo the order, which keeps the
  // accepted scalars evenly distributed.
  for (int i = 0; i < kScalarAttempts && !k; ++i) {
    if (Error err = ReadFull(Helper()->Random(), priv->scalar)) return err;
    priv->scalar[0] &= static_cast<uint8_t>(0xFF >> excessBits);
    k = scalar(c, priv->scalar);
  }
  if (!k) return errors::New("random source gives no usable key");
  auto pub = std::make_shared<NistPublicKey>();
  pub->curve = curve_;
  auto ctx = newCtx();
  if (!publicOf(c, k.get(), pub->x, pub->y, ctx.get())) {
    return ossl::Error("failed to compute public key");
  }
  // The signet is changed only here, after both halves exist, so a failure leaves its earlier keys
  // in place.
  signet.SetLoadedKeys(std::move(pub), std::move(priv));
  return Error();
}

Error NistCurve::LoadKey(SignetInt& signet) {
  const nistCurve& c = ready(curve_);
  const auto stored = signet.GetStoredKey();
  auto in = OpenStoredKey(stored.key);
  if (!in) return in.error();
  auto x = in->GetNextBlock();
  if (!x) return x.error();
  auto y = in->GetNextBlock();
  if (!y) return y.error();

  auto ctx = newCtx();
  ossl::ECPoint pt = point(c, *x, *y, ctx.get());
  if (!pt) return invalidKey();
  auto pub = std::make_shared<NistPublicKey>();
  pub->curve = curve_;
  // Reading the coordinates back from the point pads them to the curve's length, which the
  // comparison with x2 and y2 below relies on.
  if (!affine(c, pt.get(), pub->x, pub->y, ctx.get())) return invalidKey();
  if (stored.isPublic) {
    signet.SetLoadedKeys(std::move(pub), nullptr);
    return Error();
  }

  auto priv = std::make_shared<NistPrivateKey>();
  priv->curve = curve_;
  // The scalar has no length prefix; it is whatever follows the two coordinate blocks.
  const auto rest = in->GetAll();
  priv->scalar.assign(rest.begin(), rest.end());
  // The scalar must be usable and belong to the stored point.
  ossl::BN k = scalar(c, priv->scalar);
  if (!k) return invalidKey();
  Bytes x2, y2;
  if (!publicOf(c, k.get(), x2, y2, ctx.get())) return invalidKey();
  const bool match = x2 == pub->x && y2 == pub->y;
  if (!match) return invalidKey();
  signet.SetLoadedKeys(std::move(pub), std::move(priv));
  return Error();
}

Error NistCurve::StoreKey(SignetInt& signet) {
  auto* pub = kindOf<NistPublicKey>(signet.PublicKey());
  // Comparing pointers is enough, as each registered curve has a single record.
  if (pub == nullptr || pub->curve != curve_) return ErrInvalidKey();
  const KeyPtr privKey = signet.PrivateKey();
  auto* priv = kindOf<NistPrivateKey>(privKey);
  // A null privKey means a public-only signet and is fine; a key that is present but of another
  // type or curve is an error, not a reason to store the public half alone.
  if (privKey && (priv == nullptr || priv->curve != curve_)) return ErrInvalidKey();

  // The layout that LoadKey reads: version byte 1, x and y as blocks without leading zeros, then
  // the full-width scalar if there is one. Changing it makes keys stored earlier unreadable.
  Bytes out{1};
  AppendBlock(out, stripLeadingZeros(pub->x));
  AppendBlock(out, stripLeadingZeros(pub->y));
  if (priv != nullptr) out.insert(out.end(), priv->scalar.begin(), priv->scalar.end());
  signet.SetStoredKey(std::move(out), priv == nullptr);
  return Error();
}

Error NistCurve::BurnKey(SignetInt& signet) {
  if (auto* priv = kindOf<NistPrivateKey>(signet.PrivateKey())) Helper()->Burn({priv->scalar});
  if (auto* pub = kindOf<NistPublicKey>(signet.PublicKey())) {
    // The burned public key becomes (0, 0), which lies on none of these curves, so point() rejects
    // it if it is used again.
    zero(pub->x);
    zero(pub->y);
  }
  return Error();
}

Result<Bytes> NistCurve::MakeSharedKey(SignetInt& local, SignetInt& remote) {
  const nistCurve& c = ready(curve_);
  auto* priv = kindOf<NistPrivateKey>(local.PrivateKey());
  auto* pub = kindOf<NistPublicKey>(remote.PublicKey());
  if (priv == nullptr || priv->curve != curve_ || pub == nullptr || pub->curve != curve_) {
    return errors::Unexpected(ErrInvalidKey());
  }
  auto ctx = newCtx();
  // Checked again here because the key objects may have been filled by something other than
  // LoadKey; a point off the curve must not reach the multiplication.
  ossl::ECPoint q = point(c, pub->x, pub->y, ctx.get());
  ossl::BN k = scalar(c, priv->scalar);
  if (!q || !k) return errors::Unexpected(invalidKey());
  ossl::ECPoint r(EC_POINT_new(c.group));
  ossl::BN x(BN_secure_new());
  if (!r || !x) throw std::bad_alloc();
  // The null scalar leaves the generator out, so r is k times q; the null y pointer is allowed
  // because only x forms the secret.
  if (EC_POINT_mul(c.group, r.get(), nullptr, q.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(c.group, r.get(), x.get(), nullptr, ctx.get()) != 1) {
    return errors::Unexpected(ossl::Error("failed to compute shared key"));
  }
  // The secret is x without leading zeros, so its length varies: on P-256 an x whose top byte is 0
  // gives 31 bytes. Both sides have to use the same form, and padding it here would change the
  // keys derived from it.
  Bytes shared(static_cast<size_t>(BN_num_bytes(x.get())));
  BN_bn2bin(x.get(), shared.data());
  return shared;
}

// X25519Curve

Error X25519Curve::GenerateKey(SignetInt& signet) {
  auto priv = std::make_shared<X25519PrivateKey>();
  priv->key.assign(crypto_scalarmult_curve25519_SCALARBYTES, 0);
  if (Error err = ReadFull(Helper()->Random(), priv->key)) return err;
  // Clamps the scalar to a multiple of 8 with bit 255 clear and bit 254 set: a first byte of FF
  // becomes F8, a last byte of 00 becomes 40. libsodium clamps its own copy as well, so this
  // settles the stored bytes rather than the result.
  priv->key[0] &= 248;
  priv->key[31] &= 127;
  priv->key[31] |= 64;
  auto pub = std::make_shared<X25519PublicKey>();
  pub->key.assign(crypto_scalarmult_curve25519_BYTES, 0);
  if (crypto_scalarmult_curve25519_base(pub->key.data(), priv->key.data()) != 0) {
    return errors::New("failed to compute public key");
  }
  signet.SetLoadedKeys(std::move(pub), std::move(priv));
  return Error();
}

Error X25519Curve::LoadKey(SignetInt& signet) {
  const auto stored = signet.GetStoredKey();
  auto in = OpenStoredKey(stored.key);
  if (!in) return in.error();
  // Both halves have a fixed size and need no length prefix; input that is too short for one ends
  // as an invalid key.
  auto pubBytes = in->Get(32);
  if (!pubBytes) return ErrInvalidKey();
  auto pub = std::make_shared<X25519PublicKey>();
  pub->key.assign(pubBytes->begin(), pubBytes->end());
  if (stored.isPublic) {
    signet.SetLoadedKeys(std::move(pub), nullptr);
    return Error();
  }
  auto privBytes = in->Get(32);
  if (!privBytes) return ErrInvalidKey();
  auto priv = std::make_shared<X25519PrivateKey>();
  priv->key.assign(privBytes->begin(), privBytes->end());
  signet.SetLoadedKeys(std::move(pub), std::move(priv));
  return Error();
}

Error X25519Curve::StoreKey(SignetInt& signet) {
  auto* pub = kindOf<X25519PublicKey>(signet.PublicKey());
  if (pub == nullptr || pub->key.size() != 32) return ErrInvalidKey();
  const KeyPtr privKey = signet.PrivateKey();
  auto* priv = kindOf<X25519PrivateKey>(privKey);
  if (privKey && (priv == nullptr || priv->key.size() != 32)) return ErrInvalidKey();
  // Version byte 1, then the public key, then the private key if present: 33 or 65 bytes in all.
  Bytes out{1};
  out.insert(out.end(), pub->key.begin(), pub->key.end());
  if (priv != nullptr) out.insert(out.end(), priv->key.begin(), priv->key.end());
  signet.SetStoredKey(std::move(out), priv == nullptr);
  return Error();
}

Error X25519Curve::BurnKey(SignetInt& signet) {
  if (auto* pub = kindOf<X25519PublicKey>(signet.PublicKey())) Helper()->Burn({pub->key});
  if (auto* priv = kindOf<X25519PrivateKey>(signet.PrivateKey())) Helper()->Burn({priv->key});
  return Error();
}

Result<Bytes> X25519Curve::MakeSharedKey(SignetInt& local, SignetInt& remote) {
  auto* priv = kindOf<X25519PrivateKey>(local.PrivateKey());
  auto* pub = kindOf<X25519PublicKey>(remote.PublicKey());
  // libsodium reads 32 bytes through plain pointers and cannot see the length, so the sizes must
  // be checked first.
  if (priv == nullptr || priv->key.size() != 32 || pub == nullptr || pub->key.size() != 32) {
    return errors::Unexpected(ErrInvalidKey());
  }
  // libsodium refuses a peer key of small order, whose result is all zero
  // for every clamped scalar; the zero key stands as the result then.
  Bytes shared(crypto_scalarmult_curve25519_BYTES, 0);
  if (crypto_scalarmult_curve25519(shared.data(), priv->key.data(), pub->key.data()) != 0) {
    // Makes the result all zero whatever the refused call has written to the buffer.
    sodium_memzero(shared.data(), shared.size());
  }
  return shared;
}

// Registration

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A return of 1 means that libsodium was initialised before, so only negative values are
    // failures.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot initialise");
    ToolInfo nistCurveInfo;
    nistCurveInfo.Purpose = PurposeKeyExchange;
    nistCurveInfo.Comment = "FIPS 186";
    struct {
      const char* name;
      int nid;
      // Bytes per coordinate and scalar, rounded up: 521 bits need 66 bytes.
      size_t byteLen;
      int level;
    } const curves[] = {
        {"ECDH-P224", NID_secp224r1, 28, 112},
        {"ECDH-P256", NID_X9_62_prime256v1, 32, 128},
        {"ECDH-P384", NID_secp384r1, 48, 192},
        {"ECDH-P521", NID_secp521r1, 66, 256},
    };
    for (const auto& def : curves) {
      ToolInfo change;
      change.Name = def.name;
      change.SecurityLevel = def.level;
      // One record per curve, captured by the factory and shared by all its instances; the pointer
      // comparisons in StoreKey and MakeSharedKey depend on this.
      const nistCurve* curve = newCurve(def.nid, def.byteLen);
      Register(new Tool{new ToolInfo(nistCurveInfo.With(change)), nullptr,
                        [curve] { return std::make_unique<NistCurve>(curve); }});
    }
    // Name, purpose, options, key size, nonce size, level, comment, author.
    Register(new Tool{
        new ToolInfo{
            "ECDH-X25519", PurposeKeyExchange, {}, 0, 0, 128, "", "Daniel J. Bernstein, 2005"},
        nullptr, [] { return std::make_unique<X25519Curve>(); }});
  });
}

}  // namespace crypto::tools::ecdh
