// Baseline records: every frozen segment baseline is written once as a signed,
// versioned JSON file "BL-<milliseconds>.json" under zarn_state/baselines.
// The hash covers the host's canonical form of the record's first four keys;
// the signature is the evidence seal's over the hash text.

#include <nanobind/nanobind.h>

#include <string>

#include "args.hpp"
#include "module.hpp"
#include "files.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                        \
    X(kBaselineVersion, "baseline_version")            \
    X(kSegmentId, "segment_id")                        \
    X(kCreatedAtMs, "created_at_ms")                   \
    X(kMetrics, "metrics")                             \
    X(kBaselineHash, "baseline_hash")                  \
    X(kSignature, "signature")                         \
    X(kSignatureAlgorithm, "signature_algorithm")      \
    X(kPublicKeyFingerprint, "public_key_fingerprint") \
    X(kIndent, "indent")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

nb::object self() { return N.module(); }

std::string record_path(const std::string &dir, nb::handle ms) {
    return dir + "/BL-" + nb::str(ms).c_str() + ".json";
}

nb::dict register_baseline(nb::handle segment_id, nb::handle snapshot) {
    constexpr zp::KindCheck kArgument{.subclass = true, .article = true, .type_name = zp::kCutTypeName};
    zp::require_str(segment_id, "segment_id", kArgument);
    zp::require_dict(snapshot, "snapshot", kArgument);
    nb::object m = self();
    nb::object dir = m.attr("BASELINE_DIR");
    zp::call(m.attr("_os").attr("makedirs"), dir, zp::py_int(0777), nb::handle(Py_True));
    const std::string dir_path = zp::fs_path(dir);

    nb::object ms = zp::wall_ms(m.attr("_time"));
    nb::object one = zp::py_int(1);
    for (;;) {
        // Names already taken (a registration of another process in the same
        // millisecond) move the record on to the next free millisecond before
        // anything is hashed or signed.
        while (zp::path_exists(record_path(dir_path, ms)))
            ms = zp::arith(PyNumber_Add, ms, one);
        const std::string path = record_path(dir_path, ms);
        nb::str version = nb::str(("BL-" + std::string(nb::str(ms).c_str())).c_str());

        nb::dict record = zp::DictBuilder()
                              .set(K[kBaselineVersion], version)
                              .set(K[kSegmentId], segment_id)
                              .set(K[kCreatedAtMs], ms)
                              .set(K[kMetrics], snapshot)
                              .take();
        nb::object canonical = zp::call(m.attr("serialize_canonical"), record);
        if (!PyUnicode_Check(canonical.ptr()))
            zp::raise_returned_kind("serialize_canonical", "a str", canonical, zp::kCutTypeName);
        nb::object utf8 = zp::steal_or_raise(PyUnicode_AsUTF8String(canonical.ptr()));
        nb::object hash = zp::call_method(zp::call(m.attr("_sha256"), utf8), "hexdigest");
        record[K[kBaselineHash]] = hash;

        nb::object seal = zp::call(m.attr("sign_integrity_hash"), hash);
        for (int k : {kSignature, kSignatureAlgorithm, kPublicKeyFingerprint})
            record[K[k]] = zp::get_item(seal, K[k]);

        nb::kwargs indent;
        indent[K[kIndent]] = zp::py_int(2);
        nb::str text = zp::json_dumps(m.attr("_json"), record, indent);
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!data) zp::raise_pending();
        // Created exclusively: a finished, synced file is linked to the
        // record's name, so neither a concurrent registration nor a crash can
        // leave a record overwritten or half written.
        if (zp::write_into_place(path, data, (std::size_t)size, 0666, false, true, zp::Place::Link))
            return zp::DictBuilder().set(K[kBaselineVersion], version).set(K[kBaselineHash], hash).take();
        ms = zp::arith(PyNumber_Add, ms, one);
    }
}

} // namespace

ZP_MODULE(norm_archive, m) {
    m.doc() = "Signed, versioned records of frozen segment baselines.";
    K.init(m, kKeyTexts);

    nb::object Path = zp::import_from("pathlib", "Path");
    m.attr("BASELINE_DIR") = zp::call_method(zp::call(Path, nb::str("zarn_state")), "__truediv__",
                                             nb::str("baselines"));
    zp::import_names(m, "zarn.runtime.canonical_serializer", {"serialize_canonical"});
    zp::import_names(m, "zarn_private.evidence_seal", {"sign_integrity_hash"});
    m.attr("_time") = zp::import_module("time");
    m.attr("_json") = zp::import_module("json");
    m.attr("_os") = zp::import_module("os");
    m.attr("_sha256") = zp::import_from("hashlib", "sha256");

    m.def("register_baseline", &register_baseline, nb::arg("segment_id").none(), nb::arg("snapshot").none());
}
