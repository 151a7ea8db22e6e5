"""Signing of integrity hashes with the user's evidence seal key pair."""

from pathlib import Path

from cryptography.exceptions import InvalidTag as InvalidTag
from cryptography.hazmat.primitives import hashes as hashes
from cryptography.hazmat.primitives import serialization as serialization
from cryptography.hazmat.primitives.asymmetric import padding as padding
from cryptography.hazmat.primitives.asymmetric import rsa as rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM as AESGCM

from zarn_private.shapes import SignatureRecord

def sign_integrity_hash(integrity_hash: str) -> SignatureRecord: ...
def artifact_public_key_path() -> Path: ...
def protect_user_bytes(data: bytes) -> bytes: ...
def unprotect_user_bytes(data: bytes) -> bytes: ...
