import hashlib
import os
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from seal_keys import private_pem, public_pem, rsa2048, rsa4096, seal_home, stored_key, verify  # noqa: F401
from zarn_private import evidence_seal

HASH = "9f" * 32


def listing(folder):
    return sorted(os.listdir(folder))


def write_older_key(pem_bytes):
    older = Path("keys") / "private.pem"
    older.parent.mkdir(exist_ok=True)
    older.write_bytes(pem_bytes)
    return older


# --- Signing ---------------------------------------------------------------


def test_first_signature_on_an_empty_home_creates_the_key_pair(seal_home):
    record = evidence_seal.sign_integrity_hash(HASH)

    assert list(record) == ["signature", "signature_algorithm", "public_key_fingerprint"]
    assert record["signature_algorithm"] == "RSA-PSS-SHA256"
    assert listing(seal_home.dir) == ["private_key.dpapi", "public.pem"]
    assert stat.S_IMODE(seal_home.private.stat().st_mode) == 0o600

    public_bytes = seal_home.public.read_bytes()
    assert record["public_key_fingerprint"] == hashlib.sha256(public_bytes).hexdigest()
    public_key = serialization.load_pem_public_key(public_bytes)
    assert (public_key.key_size, public_key.public_numbers().e) == (4096, 65537)
    lines = public_bytes.decode("ascii").split("\n")
    assert lines[0] == "-----BEGIN PUBLIC KEY-----" and lines[-2:] == ["-----END PUBLIC KEY-----", ""]
    assert all(len(line) == 64 for line in lines[1:-3])

    assert len(record["signature"]) == 684
    assert record["signature"].endswith("=") and not record["signature"].endswith("==")
    verify(public_bytes, record["signature"], HASH)

    # At rest the private key exists only in protected form.
    stored = seal_home.private.read_bytes()
    assert b"PRIVATE KEY" not in stored
    key = serialization.load_pem_private_key(evidence_seal.unprotect_user_bytes(stored), None)
    assert public_pem(key) == public_bytes

    # The same text again: a fresh salt, the same key, nothing rewritten.
    again = evidence_seal.sign_integrity_hash(integrity_hash=HASH)
    assert again["signature"] != record["signature"]
    assert again["public_key_fingerprint"] == record["public_key_fingerprint"]
    verify(public_bytes, again["signature"], HASH)
    assert seal_home.private.read_bytes() == stored


@pytest.mark.parametrize("text", [HASH, HASH.upper(), "  padded hash\n", "h\u00e9sh \u2713 \U0001f600"])
def test_the_signed_message_is_the_text_exactly_as_passed(stored_key, seal_home, text):
    record = evidence_seal.sign_integrity_hash(text)
    public_bytes = seal_home.public.read_bytes()
    assert public_bytes == public_pem(stored_key)
    verify(public_bytes, record["signature"], text)
    with pytest.raises(Exception):
        verify(public_bytes, record["signature"], text.strip().lower() + "x")


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, TypeError, "integrity_hash must be a str"),
        (b"9f9f", TypeError, "integrity_hash must be a str"),
        (42, TypeError, "integrity_hash must be a str"),
        ("", ValueError, "^integrity_hash is required$"),
    ],
)
def test_integrity_hash_is_checked_before_any_file_is_touched(seal_home, value, error, message):
    with pytest.raises(error, match=message):
        evidence_seal.sign_integrity_hash(value)
    assert not seal_home.dir.exists()
    assert not seal_home.user_key.exists()


def test_an_older_key_is_adopted_once_and_left_as_it_is(seal_home, rsa2048):
    older = write_older_key(
        rsa2048.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption(),
        )
    )
    before = older.read_bytes()

    record = evidence_seal.sign_integrity_hash(HASH)
    assert len(record["signature"]) == 344
    assert seal_home.public.read_bytes() == public_pem(rsa2048)
    verify(public_pem(rsa2048), record["signature"], HASH)
    assert older.read_bytes() == before

    # Once stored, the protected key wins over whatever the older file holds.
    older.write_bytes(b"-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n")
    later = evidence_seal.sign_integrity_hash(HASH)
    verify(public_pem(rsa2048), later["signature"], HASH)
    assert later["public_key_fingerprint"] == record["public_key_fingerprint"]


@pytest.mark.parametrize(
    "older_pem, error, message",
    [
        (b"not a key at all", ValueError, None),
        (
            ec.generate_private_key(ec.SECP256R1()).private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
            ),
            TypeError,
            "not an RSA private key",
        ),
    ],
    ids=["unparseable", "not-rsa"],
)
def test_an_unusable_older_key_is_never_stored(seal_home, older_pem, error, message):
    write_older_key(older_pem)
    for _ in range(2):
        with pytest.raises(error, match=message):
            evidence_seal.sign_integrity_hash(HASH)
    assert not seal_home.private.exists()
    assert not seal_home.public.exists()


def protected_garbage():
    sealed = evidence_seal.protect_user_bytes(b"a key that was tampered with")
    return sealed[:-1] + bytes([sealed[-1] ^ 1])


@pytest.mark.parametrize(
    "content, error, message",
    [
        (lambda: b"", ValueError, "^Evidence seal private key is empty$"),
        (protected_garbage, ValueError, "^Protected data cannot be unprotected for this user$"),
        (lambda: evidence_seal.protect_user_bytes(b"no key inside"), ValueError, None),
    ],
    ids=["empty", "not-unprotectable", "not-a-key"],
)
def test_an_unusable_protected_key_fails_every_time_and_is_kept(seal_home, rsa2048, content, error, message):
    seal_home.dir.mkdir(parents=True)
    stored = content()
    seal_home.private.write_bytes(stored)
    write_older_key(private_pem(rsa2048))  # no fall-back to another key either

    for _ in range(3):
        with pytest.raises(error, match=message):
            evidence_seal.sign_integrity_hash(HASH)
    assert seal_home.private.read_bytes() == stored
    assert listing(seal_home.dir) == ["private_key.dpapi"]


def test_errors_of_the_data_protection_reach_the_caller_unchanged(stored_key, monkeypatch):
    class Refused(Exception):
        pass

    def refuse(data):
        raise Refused("no access")

    monkeypatch.setattr(evidence_seal, "unprotect_user_bytes", refuse)
    with pytest.raises(Refused, match="no access"):
        evidence_seal.sign_integrity_hash(HASH)


def test_the_stored_key_is_exactly_what_the_data_protection_returns(seal_home, monkeypatch, rsa2048):
    monkeypatch.setattr(evidence_seal, "protect_user_bytes", lambda data: b"sealed:" + data[::-1])
    monkeypatch.setattr(evidence_seal, "unprotect_user_bytes", lambda data: data[len(b"sealed:"):][::-1])
    write_older_key(private_pem(rsa2048))

    record = evidence_seal.sign_integrity_hash(HASH)
    assert seal_home.private.read_bytes() == b"sealed:" + private_pem(rsa2048)[::-1]
    verify(public_pem(rsa2048), record["signature"], HASH)


def test_a_creator_that_loses_the_race_uses_the_stored_key(seal_home, monkeypatch, rsa2048, rsa4096):
    # Another process links its key into place while this one protects its
    # own candidate (the adopted older key).
    write_older_key(private_pem(rsa2048))
    protect = evidence_seal.protect_user_bytes

    def racing_protect(data):
        if not seal_home.private.exists():
            seal_home.private.write_bytes(protect(private_pem(rsa4096)))
        return protect(data)

    monkeypatch.setattr(evidence_seal, "protect_user_bytes", racing_protect)
    record = evidence_seal.sign_integrity_hash(HASH)

    assert record["public_key_fingerprint"] == hashlib.sha256(public_pem(rsa4096)).hexdigest()
    assert seal_home.public.read_bytes() == public_pem(rsa4096)
    verify(public_pem(rsa4096), record["signature"], HASH)
    assert listing(seal_home.dir) == ["private_key.dpapi", "public.pem"]


def test_the_protected_key_file_never_appears_partly_written(seal_home, monkeypatch, rsa2048):
    # A large protected form makes the write take a while; a watcher must
    # only ever find no file or the whole file.
    filler = b"\0" * (16 * 1024 * 1024)
    monkeypatch.setattr(evidence_seal, "protect_user_bytes", lambda data: data + filler)
    monkeypatch.setattr(evidence_seal, "unprotect_user_bytes", lambda data: data.rstrip(b"\0"))
    write_older_key(private_pem(rsa2048))
    sizes, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            try:
                sizes.add(seal_home.private.stat().st_size)
            except FileNotFoundError:
                pass

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        evidence_seal.sign_integrity_hash(HASH)
    finally:
        done.set()
        watcher.join()
    assert sizes <= {len(private_pem(rsa2048)) + len(filler)}
    assert seal_home.private.stat().st_size == len(private_pem(rsa2048)) + len(filler)
    assert listing(seal_home.dir) == ["private_key.dpapi", "public.pem"]


# --- Public key path ---------------------------------------------------------


def test_public_key_path_creates_the_pair_when_needed(seal_home, rsa4096):
    write_older_key(private_pem(rsa4096))
    path = evidence_seal.artifact_public_key_path()
    assert path == seal_home.public and isinstance(path, os.PathLike)
    assert seal_home.public.read_bytes() == public_pem(rsa4096)
    assert seal_home.private.exists()


def test_public_key_path_rewrites_a_deleted_public_key(stored_key, seal_home):
    first = evidence_seal.sign_integrity_hash(HASH)
    seal_home.public.unlink()
    assert evidence_seal.artifact_public_key_path() == seal_home.public
    assert hashlib.sha256(seal_home.public.read_bytes()).hexdigest() == first["public_key_fingerprint"]


def test_public_key_path_reads_and_writes_nothing_when_the_file_exists(seal_home):
    seal_home.dir.mkdir(parents=True)
    seal_home.public.write_bytes(b"published elsewhere\n")
    assert evidence_seal.artifact_public_key_path() == seal_home.public
    assert listing(seal_home.dir) == ["public.pem"]
    assert seal_home.public.read_bytes() == b"published elsewhere\n"


# --- Concurrency -------------------------------------------------------------

_SIGNER = """
import sys, time
from pathlib import Path
from zarn_private import evidence_seal
go = Path(sys.argv[1])
while not go.exists():
    time.sleep(0.001)
record = evidence_seal.sign_integrity_hash(sys.argv[2])
print(record["public_key_fingerprint"])
print(record["signature"])
"""


@pytest.mark.parametrize("older_key", [False, True], ids=["generated", "adopted"])
def test_processes_signing_at_once_on_an_empty_home_agree_on_one_key(tmp_path, rsa2048, older_key):
    # Generated keys take each process a different time; adopting one older
    # key brings all of them to the creation at the same moment.
    if older_key:
        write_older_key(private_pem(rsa2048))
    home = tmp_path / "shared-home"
    home.mkdir()
    go = tmp_path / "go"
    host = Path(__file__).resolve().parent.parent / "host"
    env = dict(os.environ, HOME=str(home), PYTHONPATH=str(host))
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", _SIGNER, str(go), HASH],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(8)
    ]
    time.sleep(0.5)  # let them load and wait at the start line
    go.touch()
    results = [proc.communicate(timeout=300) + (proc.returncode,) for proc in procs]

    assert [(err, rc) for _, err, rc in results] == [("", 0)] * 8
    key_dir = home / ".zarn" / "evidence_seal"
    public_bytes = (key_dir / "public.pem").read_bytes()
    fingerprints = {out.split()[0] for out, _, _ in results}
    assert fingerprints == {hashlib.sha256(public_bytes).hexdigest()}
    for out, _, _ in results:
        verify(public_bytes, out.split()[1], HASH)
    assert listing(key_dir) == ["private_key.dpapi", "public.pem"]
    assert listing(home / ".zarn" / "user_data") == ["master.key"]


def test_threads_signing_at_once_never_see_a_partial_public_key(stored_key, seal_home):
    evidence_seal.sign_integrity_hash(HASH)
    expected = seal_home.public.read_bytes()
    start = threading.Barrier(9)
    done = threading.Event()
    failures, seen = [], []

    def sign():
        start.wait()
        try:
            for _ in range(10):
                record = evidence_seal.sign_integrity_hash(HASH)
                verify(expected, record["signature"], HASH)
        except Exception as exc:  # reported below
            failures.append(exc)

    def watch():
        start.wait()
        while not done.is_set():
            seen.append(seal_home.public.read_bytes())

    signers = [threading.Thread(target=sign) for _ in range(8)]
    watcher = threading.Thread(target=watch)
    for t in signers + [watcher]:
        t.start()
    for t in signers:
        t.join()
    done.set()
    watcher.join()

    assert failures == []
    assert set(seen) == {expected}
    assert listing(seal_home.dir) == ["private_key.dpapi", "public.pem"]


# --- Paths fixed at load -----------------------------------------------------


def test_the_key_folder_is_fixed_from_the_home_at_load(run_python, tmp_path, rsa4096):
    first, later = tmp_path / "first-home", tmp_path / "later-home"
    first.mkdir()
    later.mkdir()
    write_older_key(private_pem(rsa4096))
    proc = run_python(
        f"""
        import os
        from zarn_private import evidence_seal as es
        os.environ["HOME"] = {str(later)!r}
        print(es._ARTIFACT_KEY_DIR, es._PRIVATE_KEY_FILE, es._PUBLIC_KEY_FILE, sep="\\n")
        print(es.artifact_public_key_path())
        """,
        env={"HOME": str(first)},
    )
    assert proc.returncode == 0 and proc.stderr == ""
    key_dir = first / ".zarn" / "evidence_seal"
    assert proc.stdout.split("\n") == [
        str(key_dir),
        str(key_dir / "private_key.dpapi"),
        str(key_dir / "public.pem"),
        str(key_dir / "public.pem"),
        "",
    ]
    assert listing(key_dir) == ["private_key.dpapi", "public.pem"]
    assert listing(later) == []


# --- Per-user data protection --------------------------------------------------


@pytest.mark.parametrize("data", [b"", b"k", b"x" * 5000, bytes(range(256)) * 12], ids=["empty", "one", "repeated", "all-bytes"])
def test_protected_bytes_come_back_only_through_unprotect(seal_home, data):
    sealed = evidence_seal.protect_user_bytes(data)
    assert evidence_seal.unprotect_user_bytes(sealed) == data
    assert sealed != data and (len(data) < 8 or data[:8] not in sealed)
    assert evidence_seal.protect_user_bytes(data) != sealed  # a fresh nonce each time

    assert stat.S_IMODE(seal_home.user_key.stat().st_mode) == 0o600
    assert stat.S_IMODE(seal_home.user_key.parent.stat().st_mode) == 0o700
    assert listing(seal_home.user_key.parent) == ["master.key"]


@pytest.mark.parametrize("position", [0, 1, 12, 20, -1], ids=["format", "nonce", "nonce-end", "body", "tag"])
def test_tampered_protected_bytes_give_nothing_back(seal_home, position):
    sealed = bytearray(evidence_seal.protect_user_bytes(b"private key bytes"))
    sealed[position] ^= 0x40
    with pytest.raises(ValueError, match="^Protected data cannot be unprotected for this user$"):
        evidence_seal.unprotect_user_bytes(bytes(sealed))


@pytest.mark.parametrize("cut", [1, 16, 29])
def test_truncated_protected_bytes_give_nothing_back(seal_home, cut):
    sealed = evidence_seal.protect_user_bytes(b"private key bytes")
    with pytest.raises(ValueError, match="^Protected data cannot be unprotected for this user$"):
        evidence_seal.unprotect_user_bytes(sealed[:cut])


def test_protected_bytes_of_another_account_give_nothing_back(seal_home, monkeypatch):
    sealed = evidence_seal.protect_user_bytes(b"private key bytes")
    monkeypatch.setattr(os, "getuid", lambda: 4242 if os.geteuid() != 4242 else 4343)
    with pytest.raises(ValueError, match="^Protected data cannot be unprotected for this user$"):
        evidence_seal.unprotect_user_bytes(sealed)


def test_a_missing_user_key_gives_nothing_back_and_is_not_replaced(seal_home):
    sealed = evidence_seal.protect_user_bytes(b"private key bytes")
    seal_home.user_key.unlink()
    with pytest.raises(ValueError, match="^User data protection key is missing$"):
        evidence_seal.unprotect_user_bytes(sealed)
    assert not seal_home.user_key.exists()

    # A new user key (as after the old one was lost) cannot open old bytes.
    evidence_seal.protect_user_bytes(b"")
    with pytest.raises(ValueError, match="^Protected data cannot be unprotected for this user$"):
        evidence_seal.unprotect_user_bytes(sealed)


def test_a_damaged_user_key_is_refused(seal_home):
    evidence_seal.protect_user_bytes(b"")
    seal_home.user_key.write_bytes(b"short")
    for operation in (evidence_seal.protect_user_bytes, evidence_seal.unprotect_user_bytes):
        with pytest.raises(ValueError, match="^User data protection key is damaged$"):
            operation(b"\x01" + bytes(40))
    assert seal_home.user_key.read_bytes() == b"short"


@pytest.mark.parametrize("value", [None, "text", bytearray(b"abc"), memoryview(b"abc")])
def test_data_protection_takes_bytes_only(seal_home, value):
    for operation in (evidence_seal.protect_user_bytes, evidence_seal.unprotect_user_bytes):
        with pytest.raises(TypeError, match="data must be bytes"):
            operation(value)
    assert not seal_home.user_key.exists()
