"""Fixtures and checks shared by the tests that sign: key paths moved into the
test's home, a ready-made key pair (4096-bit keys are slow to generate), and
signature verification with the public key file."""

import base64
import hashlib
import os
from pathlib import Path
from types import SimpleNamespace

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from zarn_private import evidence_seal


@pytest.fixture(scope="session")
def rsa4096():
    return rsa.generate_private_key(public_exponent=65537, key_size=4096)


@pytest.fixture(scope="session")
def rsa2048():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture
def seal_home(monkeypatch):
    """The key folder and the user data key of the evidence seal, in this
    test's home."""
    home = Path(os.environ["HOME"])
    key_dir = home / ".zarn" / "evidence_seal"
    paths = SimpleNamespace(
        dir=key_dir,
        private=key_dir / "private_key.dpapi",
        public=key_dir / "public.pem",
        user_key=home / ".zarn" / "user_data" / "master.key",
    )
    monkeypatch.setattr(evidence_seal, "_ARTIFACT_KEY_DIR", paths.dir)
    monkeypatch.setattr(evidence_seal, "_PRIVATE_KEY_FILE", paths.private)
    monkeypatch.setattr(evidence_seal, "_PUBLIC_KEY_FILE", paths.public)
    monkeypatch.setattr(evidence_seal, "_USER_DATA_KEY_FILE", paths.user_key)
    return paths


@pytest.fixture
def stored_key(seal_home, rsa4096):
    """The session's 4096-bit key stored as this user's protected key."""
    seal_home.dir.mkdir(parents=True)
    seal_home.private.write_bytes(evidence_seal.protect_user_bytes(private_pem(rsa4096)))
    return rsa4096


def private_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )


def public_pem(key):
    return key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )


def verify(public_key_pem, signature_text, message_text):
    """Check an RSA-PSS signature (SHA-256, MGF1-SHA-256, the largest salt the
    key allows) over the UTF-8 bytes of `message_text`; raises when it fails."""
    public_key = serialization.load_pem_public_key(public_key_pem)
    max_salt = (public_key.key_size + 7) // 8 - hashlib.sha256().digest_size - 2
    public_key.verify(
        base64.b64decode(signature_text, validate=True),
        message_text.encode("utf-8"),
        padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=max_salt),
        hashes.SHA256(),
    )
