"""Oracle for update signatures: minisign keys and signatures written from the published format with
python3-cryptography's Ed25519 and hashlib's BLAKE2b-512, and what verification must answer for each."""
import base64
import hashlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from common import vector

SIGNATURE_ENCODING_INVALID = "更新签名编码无效"
KEY_INVALID = "更新公钥无效"
SIGNATURE_INVALID = "更新签名无效"
SIGNATURE_FAILED = "更新包签名校验失败"
VERSION_MISMATCH = "更新包签名版本不匹配"
VERSION_MISSING = "更新包缺少签名版本"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


class Key:
    def __init__(self, seed: bytes, key_id: bytes):
        self.private = Ed25519PrivateKey.from_private_bytes(seed)
        self.public = self.private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.key_id = key_id

    def public_text(self) -> str:
        shown = self.key_id[::-1].hex().upper()
        return f"untrusted comment: minisign public key {shown}\n" + b64(b"Ed" + self.key_id + self.public) + "\n"

    def sign(self, message: bytes, trusted: str, prehashed=True, key_id=None, tamper_comment=None) -> str:
        algorithm = b"ED" if prehashed else b"Ed"
        signed = hashlib.blake2b(message, digest_size=64).digest() if prehashed else message
        signature = self.private.sign(signed)
        global_signature = self.private.sign(signature + trusted.encode("utf-8"))
        shown = tamper_comment if tamper_comment is not None else trusted
        return ("untrusted comment: signature from minisign secret key\n" +
                b64(algorithm + (key_id or self.key_id) + signature) + "\n" +
                "trusted comment: " + shown + "\n" + b64(global_signature) + "\n")


def vectors():
    key = Key(bytes(range(32)), bytes.fromhex("0102030405060708"))
    other = Key(bytes(range(1, 33)), bytes.fromhex("a1a2a3a4a5a6a7a8"))
    archive = b"\x1f\x8b\x08\x00" + bytes(range(256)) * 4
    pub = b64(key.public_text().encode())
    comment = "timestamp:1700000000\tfile:Ro-Kalmet.app.tar.gz\tversion:0.4.0"

    def case(name, signature_text, key_text=pub, data=archive, version="0.4.0", error=None, raw=False):
        request = {"archive": b64(data),
                   "signature": signature_text if raw else b64(signature_text.encode()),
                   "key": key_text, "version": version}
        return vector(name, "update-verify", request, ok=True if error is None else None, error=error)

    flipped = bytearray(archive)
    flipped[100] ^= 0x01
    global_broken = key.sign(archive, comment).splitlines()
    global_line = bytearray(base64.b64decode(global_broken[3]))
    global_line[0] ^= 0x80
    global_broken[3] = b64(bytes(global_line))
    return [
        case("prehashed passes", key.sign(archive, comment)),
        case("legacy passes", key.sign(archive, comment, prehashed=False)),
        case("version with a leading v passes", key.sign(archive, "timestamp:1\tversion:v0.4.0"), version="v0.4.0"),
        case("version as the second field passes", key.sign(archive, "file:x\tversion:vv0.4.0")),
        case("white space around the signature text passes", "  " + b64(key.sign(archive, comment).encode()) + "\n",
             raw=True),
        case("signed by another key", other.sign(archive, comment), error=SIGNATURE_FAILED),
        case("another key id", key.sign(archive, comment, key_id=bytes(8)), error=SIGNATURE_FAILED),
        case("one flipped byte", key.sign(archive, comment), data=bytes(flipped), error=SIGNATURE_FAILED),
        case("edited trusted comment", key.sign(archive, comment, tamper_comment=comment.replace("0.4.0", "0.5.0")),
             version="0.5.0", error=SIGNATURE_FAILED),
        case("broken global signature", "\n".join(global_broken) + "\n", error=SIGNATURE_FAILED),
        case("another version", key.sign(archive, comment), version="0.4.1", error=VERSION_MISMATCH),
        case("a version field later than the first wins nothing", key.sign(archive, "version:0.3.0\tversion:0.4.0"),
             error=VERSION_MISMATCH),
        case("no version field", key.sign(archive, "timestamp:1\tfile:x"), error=VERSION_MISSING),
        case("version field not at a field start", key.sign(archive, "timestamp:1 version:0.4.0"),
             error=VERSION_MISSING),
        case("key text not base64", key.sign(archive, comment), key_text="not base64!", error=SIGNATURE_ENCODING_INVALID),
        case("key text base64 of garbage", key.sign(archive, comment), key_text=b64(b"untrusted comment: x\nAAAA\n"),
             error=KEY_INVALID),
        case("signature text not base64", "%%%", raw=True, error=SIGNATURE_ENCODING_INVALID),
        case("signature text of three lines", "\n".join(key.sign(archive, comment).splitlines()[:3]),
             error=SIGNATURE_INVALID),
        case("unknown algorithm", key.sign(archive, comment).replace(
            key.sign(archive, comment).splitlines()[1],
            b64(b"Ex" + base64.b64decode(key.sign(archive, comment).splitlines()[1])[2:])), error=SIGNATURE_INVALID),
    ]
