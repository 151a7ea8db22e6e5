// Evidence seal: one RSA signing key pair per user account, kept under
// ~/.zarn/evidence_seal/. The private key exists on disk only in protected
// form ("private_key.dpapi"); its public half lies beside it as "public.pem".
// Integrity hashes are signed with RSA-PSS (SHA-256, MGF1-SHA-256, maximum
// salt). Key generation, PEM handling and signing are the `cryptography`
// package's; the steps below call one another through the module's own
// attributes, so each of them can be substituted.

#include <nanobind/nanobind.h>

#include <sys/stat.h>

#include <string>

#include "args.hpp"
#include "module.hpp"
#include "exit_gate.hpp"
#include "files.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                        \
    X(kSignature, "signature")                         \
    X(kSignatureAlgorithm, "signature_algorithm")      \
    X(kPublicKeyFingerprint, "public_key_fingerprint")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;
// Every call into `cryptography` passes it: its Rust code lets go of the GIL
// and takes it again inside frames that a thread ended at exit must not
// unwind (exit_gate.hpp).
zp::ExitGate G;

constexpr int kKeyBits = 4096;
constexpr int kPublicExponent = 65537;

// Protected form of user data: one format byte, a 12-byte nonce, then the
// AES-256-GCM ciphertext with its 16-byte tag.
constexpr unsigned char kProtectedFormat = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kUserKeySize = 32;

nb::object self() { return N.module(); }

// The lock serialising key creation inside this process, held for a scope.
// Acquiring it waits with the GIL released (it is the interpreter's lock).
class CreationLock {
public:
    explicit CreationLock(nb::object lock) : lock_(std::move(lock)) { zp::call_method(lock_, "acquire"); }
    ~CreationLock() {
        try {
            zp::call_method(lock_, "release");
        } catch (nb::python_error &) {
        }
    }
    CreationLock(const CreationLock &) = delete;
    CreationLock &operator=(const CreationLock &) = delete;

private:
    nb::object lock_;
};

nb::bytes require_bytes(nb::handle value, const char *what) {
    if (!PyBytes_Check(value.ptr())) zp::raise_kind(what, "bytes", value, zp::kCutTypeName);
    return nb::borrow<nb::bytes>(value);
}

std::string base64(const char *data, std::size_t n) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (unsigned)p[i] << 16 | (unsigned)p[i + 1] << 8 | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (n - i == 1) {
        unsigned v = (unsigned)p[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        unsigned v = (unsigned)p[i] << 16 | (unsigned)p[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void make_dirs(nb::handle m, nb::handle path, int mode = 0777) {
    zp::call(m.attr("_os").attr("makedirs"), path, zp::py_int(mode), nb::handle(Py_True));
}

nb::object urandom(nb::handle m, std::size_t n) {
    return zp::call(m.attr("_os").attr("urandom"), zp::py_int((long long)n));
}

// --- Per-user data protection ----------------------------------------------
//
// Without a platform service, user data is sealed with AES-256-GCM under a
// random master key of the account, with the account's uid bound in as
// associated data. The master key lives in ~/.zarn/user_data/master.key
// (`_USER_DATA_KEY_FILE`): a folder of its own (mode 0700) beside the key
// folder, so that the published public key's folder never holds it, and a
// file of mode 0600. It is created once, whole, by linking a finished
// temporary file into place, so concurrent first users agree on one key.
// Unsealing never creates it: a missing master key is an error.

nb::bytes user_data_key(nb::handle m, bool create) {
    nb::object path = m.attr("_USER_DATA_KEY_FILE");
    const std::string p = zp::fs_path(path);
    std::optional<nb::bytes> key = zp::read_file(p, true);
    if (!key && create) {
        const std::string dir = zp::dir_of(p);
        make_dirs(m, nb::bytes(dir.data(), dir.size()), 0700);
        nb::object fresh = urandom(m, kUserKeySize);
        nb::bytes b = require_bytes(fresh, "urandom()");
        zp::write_into_place(p, b.c_str(), b.size(), 0600, true, true, zp::Place::Link);
        key = zp::read_file(p, true);  // ours, or the one another creator linked first
    }
    if (!key) zp::raise(PyExc_ValueError, "User data protection key is missing");
    if (key->size() != kUserKeySize) zp::raise(PyExc_ValueError, "User data protection key is damaged");
    return *key;
}

nb::bytes associated_data(nb::handle m) {
    nb::object uid = zp::call(m.attr("_os").attr("getuid"));
    nb::object uid_text = zp::py_str(uid);
    const char *text = PyUnicode_AsUTF8(uid_text.ptr());
    if (!text) zp::raise_pending();
    std::string ad(1, (char)kProtectedFormat);
    ad += "uid=";
    ad += text;
    return nb::bytes(ad.data(), ad.size());
}

nb::bytes protect_user_bytes(nb::handle data) {
    nb::bytes plain = require_bytes(data, "data");
    nb::object m = self();
    nb::bytes key = user_data_key(m, true);
    nb::bytes nonce = require_bytes(urandom(m, kNonceSize), "urandom()");
    nb::bytes ad = associated_data(m);
    nb::bytes sealed = require_bytes(G.pass([&] {
        nb::object aead = zp::call(m.attr("AESGCM"), key);
        return zp::call_method(aead, "encrypt", nonce, plain, ad);
    }), "encrypt()");
    std::string out(1, (char)kProtectedFormat);
    out.append(nonce.c_str(), nonce.size());
    out.append(sealed.c_str(), sealed.size());
    return nb::bytes(out.data(), out.size());
}

nb::bytes unprotect_user_bytes(nb::handle data) {
    nb::bytes blob = require_bytes(data, "data");
    const char *p = blob.c_str();
    const std::size_t n = blob.size();
    if (n < 1 + kNonceSize + kTagSize || (unsigned char)p[0] != kProtectedFormat)
        zp::raise(PyExc_ValueError, "Protected data cannot be unprotected for this user");
    nb::object m = self();
    nb::bytes key = user_data_key(m, false);
    nb::bytes nonce(p + 1, kNonceSize);
    nb::bytes sealed(p + 1 + kNonceSize, n - 1 - kNonceSize);
    nb::bytes ad = associated_data(m);
    try {
        return require_bytes(G.pass([&] {
            nb::object aead = zp::call(m.attr("AESGCM"), key);
            return zp::call_method(aead, "decrypt", nonce, sealed, ad);
        }), "decrypt()");
    } catch (nb::python_error &e) {
        nb::object invalid_tag = m.attr("InvalidTag");
        if (!e.matches(invalid_tag)) throw;
    }
    zp::raise(PyExc_ValueError, "Protected data cannot be unprotected for this user");
}

// --- Key handling ------------------------------------------------------------

// A member of one of the serialization module's enumerations.
nb::object member(nb::handle ser, const char *kind, const char *name) {
    return zp::get_attr(ser.attr(kind), name);
}

nb::object private_key_bytes(nb::handle private_key) {
    nb::object ser = self().attr("serialization");
    nb::object encoding = member(ser, "Encoding", "PEM"), format = member(ser, "PrivateFormat", "PKCS8");
    nb::object none = zp::call(ser.attr("NoEncryption"));
    return G.pass([&] { return zp::call_method(private_key, "private_bytes", encoding, format, none); });
}

nb::object public_key_bytes(nb::handle private_key) {
    nb::object ser = self().attr("serialization");
    nb::object encoding = member(ser, "Encoding", "PEM"), format = member(ser, "PublicFormat", "SubjectPublicKeyInfo");
    return G.pass([&] {
        nb::object public_key = zp::call_method(private_key, "public_key");
        return zp::call_method(public_key, "public_bytes", encoding, format);
    });
}

// `trusted` is for the persisted key only: its bytes come back exactly as
// this component stored them (the unsealing authenticates them), after a key
// that cryptography generated or that passed the full check on adoption. The
// full RSA check is then skipped, which would otherwise dominate the cost of
// every signature (a quarter of a second for a 4096-bit key).
nb::object load_private_key_bytes(nb::handle data, bool trusted) {
    require_bytes(data, "data");
    nb::object load = self().attr("serialization").attr("load_pem_private_key");
    if (!trusted) return G.pass([&] { return zp::call(load, data, nb::none()); });
    nb::tuple args = nb::make_tuple(data, nb::none());
    nb::dict kwargs;
    kwargs["unsafe_skip_rsa_key_validation"] = nb::borrow(Py_True);
    return G.pass([&] { return zp::call_with(load, args, kwargs); });
}

nb::object load_persisted_private_key() {
    nb::object m = self();
    nb::bytes stored = *zp::read_file(zp::fs_path(m.attr("_PRIVATE_KEY_FILE")));
    if (stored.size() == 0) zp::raise(PyExc_ValueError, "Evidence seal private key is empty");
    nb::object pem = zp::call(m.attr("unprotect_user_bytes"), stored);
    nb::object load = m.attr("_load_private_key_bytes");
    nb::tuple args = nb::make_tuple(pem);
    nb::dict kwargs;
    kwargs["trusted"] = nb::borrow(Py_True);
    return zp::call_with(load, args, kwargs);
}

void persist_public_key(nb::handle private_key) {
    nb::object m = self();
    make_dirs(m, m.attr("_ARTIFACT_KEY_DIR"));
    nb::bytes pem = require_bytes(zp::call(m.attr("_public_key_bytes"), private_key), "public key PEM");
    // A temporary file of this writer's own, so that concurrent writers never
    // move each other's unfinished file into place.
    zp::write_into_place(zp::fs_path(m.attr("_PUBLIC_KEY_FILE")), pem.c_str(), pem.size(), 0666,
                         false, false, zp::Place::Replace);
}

nb::object candidate_private_key() {
    nb::object m = self();
    nb::object rsa = m.attr("rsa");
    std::optional<nb::bytes> older = zp::read_file(zp::fs_path(m.attr("_LEGACY_PRIVATE_KEY_PATH")), true);
    if (!older) {
        nb::object generate = rsa.attr("generate_private_key");
        return G.pass([&] { return zp::call(generate, zp::py_int(kPublicExponent), zp::py_int(kKeyBits)); });
    }
    nb::object key = zp::call(m.attr("_load_private_key_bytes"), *older);
    // Adopting a key of another kind would store a key that can never sign.
    if (!zp::is_instance(key, rsa.attr("RSAPrivateKey")))
        zp::raise(PyExc_TypeError, "The older evidence seal key is not an RSA private key");
    return key;
}

nb::object create_private_key_exclusive() {
    nb::object m = self();
    make_dirs(m, m.attr("_ARTIFACT_KEY_DIR"));
    nb::object candidate = zp::call(m.attr("_candidate_private_key"));
    nb::object pem = zp::call(m.attr("_private_key_bytes"), candidate);
    nb::bytes sealed = require_bytes(zp::call(m.attr("protect_user_bytes"), pem), "protected key");
    // The protected key file appears whole or not at all: a finished, synced
    // temporary file is linked to its name, which fails when another creator
    // got there first; that creator's key is then the key.
    bool created = zp::write_into_place(zp::fs_path(m.attr("_PRIVATE_KEY_FILE")), sealed.c_str(),
                                        sealed.size(), 0600, true, true, zp::Place::Link);
    if (!created) return zp::call(m.attr("_load_persisted_private_key"));
    return candidate;
}

nb::object load_or_create_private_key() {
    nb::object m = self();
    try {
        nb::object key = zp::call(m.attr("_load_persisted_private_key"));
        zp::call(m.attr("_persist_public_key"), key);
        return key;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    CreationLock hold(m.attr("_KEY_CREATION_LOCK"));
    nb::object key;
    try {
        key = zp::call(m.attr("_load_persisted_private_key"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (!key.is_valid()) key = zp::call(m.attr("_create_private_key_exclusive"));
    zp::call(m.attr("_persist_public_key"), key);
    return key;
}

nb::object public_key_fingerprint(nb::handle private_key) {
    nb::object m = self();
    nb::object pem = zp::call(m.attr("_public_key_bytes"), private_key);
    return zp::call_method(zp::call(m.attr("_sha256"), pem), "hexdigest");
}

nb::dict sign_integrity_hash(nb::handle integrity_hash) {
    zp::require_str(integrity_hash, "integrity_hash",
                    {.subclass = true, .article = true, .type_name = zp::kCutTypeName});
    if (PyUnicode_GET_LENGTH(integrity_hash.ptr()) == 0)
        zp::raise(PyExc_ValueError, "integrity_hash is required");
    nb::object message = zp::steal_or_raise(PyUnicode_AsUTF8String(integrity_hash.ptr()));

    nb::object m = self();
    nb::object key = zp::call(m.attr("_load_or_create_private_key"));
    nb::object padding = m.attr("padding");
    nb::object sha256 = m.attr("hashes").attr("SHA256");
    nb::object pss_type = padding.attr("PSS");
    nb::object mgf = zp::call(padding.attr("MGF1"), zp::call(sha256));
    nb::object pss = zp::call(pss_type, mgf, zp::get_attr(pss_type, "MAX_LENGTH"));
    nb::object digest = zp::call(sha256);
    nb::bytes signature = require_bytes(G.pass([&] { return zp::call_method(key, "sign", message, pss, digest); }),
                                        "signature");
    std::string text = base64(signature.c_str(), signature.size());

    return zp::DictBuilder()
        .set(K[kSignature], nb::str(text.data(), text.size()))
        .set(K[kSignatureAlgorithm], m.attr("_SIGNATURE_ALGORITHM"))
        .set(K[kPublicKeyFingerprint], zp::call(m.attr("_public_key_fingerprint"), key))
        .take();
}

nb::object artifact_public_key_path() {
    nb::object m = self();
    nb::object path = m.attr("_PUBLIC_KEY_FILE");
    struct stat st;
    if (::stat(zp::fs_path(path).c_str(), &st) != 0) zp::call(m.attr("_load_or_create_private_key"));
    return path;
}

} // namespace

ZP_MODULE(evidence_seal, m) {
    m.doc() = "Signing of integrity hashes with the user's evidence seal key pair.";
    K.init(m, kKeyTexts);
    G.install(m);

    m.attr("rsa") = zp::import_module("cryptography.hazmat.primitives.asymmetric.rsa");
    m.attr("padding") = zp::import_module("cryptography.hazmat.primitives.asymmetric.padding");
    m.attr("hashes") = zp::import_module("cryptography.hazmat.primitives.hashes");
    m.attr("serialization") = zp::import_module("cryptography.hazmat.primitives.serialization");
    zp::import_names(m, "cryptography.hazmat.primitives.ciphers.aead", {"AESGCM"});
    zp::import_names(m, "cryptography.exceptions", {"InvalidTag"});
    m.attr("_os") = zp::import_module("os");
    m.attr("_sha256") = zp::import_from("hashlib", "sha256");

    // Paths fixed from the home directory as it is when the module loads.
    nb::object Path = zp::import_from("pathlib", "Path");
    auto join = [](nb::handle path, const char *part) {
        return zp::call_method(path, "__truediv__", nb::str(part));
    };
    nb::object home = zp::call_method(Path, "home");
    nb::object zarn_home = join(home, ".zarn");
    nb::object key_dir = join(zarn_home, "evidence_seal");
    m.attr("_ARTIFACT_KEY_DIR") = key_dir;
    m.attr("_PRIVATE_KEY_FILE") = join(key_dir, "private_key.dpapi");
    m.attr("_PUBLIC_KEY_FILE") = join(key_dir, "public.pem");
    m.attr("_USER_DATA_KEY_FILE") = join(join(zarn_home, "user_data"), "master.key");
    m.attr("_LEGACY_PRIVATE_KEY_PATH") = join(zp::call(Path, nb::str("keys")), "private.pem");
    m.attr("_SIGNATURE_ALGORITHM") = "RSA-PSS-SHA256";
    m.attr("_KEY_CREATION_LOCK") = zp::call(zp::import_from("threading", "Lock"));

    m.def("sign_integrity_hash", &sign_integrity_hash, nb::arg("integrity_hash").none());
    m.def("artifact_public_key_path", &artifact_public_key_path);

    m.def("protect_user_bytes", &protect_user_bytes, nb::arg("data").none());
    m.def("unprotect_user_bytes", &unprotect_user_bytes, nb::arg("data").none());

    m.def("_private_key_bytes", &private_key_bytes, nb::arg("private_key"));
    m.def("_public_key_bytes", &public_key_bytes, nb::arg("private_key"));
    m.def("_load_private_key_bytes", &load_private_key_bytes, nb::arg("data").none(), nb::kw_only(),
          nb::arg("trusted") = false);
    m.def("_load_persisted_private_key", &load_persisted_private_key);
    m.def("_persist_public_key", &persist_public_key, nb::arg("private_key"));
    m.def("_candidate_private_key", &candidate_private_key);
    m.def("_create_private_key_exclusive", &create_private_key_exclusive);
    m.def("_load_or_create_private_key", &load_or_create_private_key);
    m.def("_public_key_fingerprint", &public_key_fingerprint, nb::arg("private_key"));
}
