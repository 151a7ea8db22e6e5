import itertools

from zarn_private import evidence_seal, norm_archive

HASH = "9f" * 32


def benchmarks():
    # The first signature creates the key pair (a 4096-bit key); every later
    # one reads, unseals and parses it, rewrites the public key and signs.
    evidence_seal.sign_integrity_hash(HASH)
    yield "evidence_seal.sign_integrity_hash (existing key)", lambda: evidence_seal.sign_integrity_hash(HASH)

    snapshot = {
        "first_token_p95": 812.5,
        "mean_inter_token_gap_ms": 12.25,
        "std_inter_token_gap_ms": 3.5,
        "sample_count": 30,
        "baseline_models": ["gpt-4o", "gpt-4o-mini"],
    }
    segments = (f"openai:chat:svc{i}:prod" for i in itertools.count())
    yield (
        "norm_archive.register_baseline",
        lambda: norm_archive.register_baseline(next(segments), snapshot),
        "hash, signature, synced file linked into place",
    )
