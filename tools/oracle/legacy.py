#!/usr/bin/env python3
"""Oracle for the previous product's local data: a deterministic generator of an older installation's files and
an independent reader of them, both written from the format rules alone (python3-cryptography).

As a program it writes an older installation's data folder:

    legacy.py tree DIR [--rooms N] [--messages M] [--mode basic|keychain] [--record-wrap local|keychain|mixed]
                       [--no-identity] [--no-preferences] [--home] [--summary FILE]

DIR becomes the old root (with --home, DIR is a home folder and the root is
DIR/Library/Application Support/Tovrakeli). A summary of what was written (keys, password, rooms, message ids,
identity seed; the password as standard base64 of its bytes, keys as URL-safe base64) is printed as JSON.
The committed fixture under tests/vectors/legacy/ is `tree tests/vectors/legacy/tree --mode keychain
--record-wrap mixed --summary tests/vectors/legacy/summary.json`. Every value is derived from fixed labels, so
the same arguments always write the same bytes. Other oracles and tests may import `write_tree` to build trees
with their own room and message contents.
"""
import argparse
import base64
import hashlib
import json
import math
import pathlib
import sys

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import b64u, compact, unb64u, vector  # noqa: E402

LOCAL_HEADER = b"MORVEL-LOCAL-2\n"
IDENTITY_HEADER = b"MORVEL-IDENTITY-1\n"
KEYCHAIN_PREFIX = b"v10"
ED25519_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
OLD_ROOT = pathlib.PurePosixPath("Library/Application Support/Tovrakeli")

# Messages of the readers.
TOO_LARGE = "旧记录过大"
ENCODING_INVALID = "旧记录编码无效"
SETTINGS_VERSION = "旧保护设置版本不支持"
PROTECTION_KEY_MISSING = "旧保护密钥缺失"
PROTECTION_KEY_INVALID = "旧保护密钥无效"
KEYCHAIN_NOT_AUTHORISED = "请先授权读取原版钥匙串"
PROTECTION_MODE = "旧保护方式不支持"
KEYCHAIN_VALUE_INVALID = "旧钥匙串记录格式无效"
KEYCHAIN_MISMATCH = "旧钥匙串授权不匹配"
LOCAL_KEY_MISSING = "原本机保护密钥缺失，不能覆盖原记录"
WRAPPED_KEY_INVALID = "旧密钥封装无效"
NEEDS_KEYCHAIN = "旧记录需要钥匙串授权"
RECORD_FORMAT = "旧记录格式无效"
RECORD_UNLOCK = "旧记录无法解锁或已损坏"
RECORD_PLACE = "旧记录位置或版本无效"
RECORD_KEY_MISSING = "旧记录密钥缺失"
RECORD_KEY_INVALID = "旧记录密钥无效"
RECORD_NONCE_MISSING = "旧记录随机数缺失"
RECORD_BODY_MISSING = "旧记录内容缺失"
RECORD_TAG_MISSING = "旧记录认证缺失"
RECORD_TAG_INVALID = "旧记录认证无效"
RECORD_CONTENT = "旧记录内容无效"
IDENTITY_VERSION = "旧设备身份版本无效"
IDENTITY_INVALID = "旧设备身份无效"
PRIVATE_KEY_MISSING = "旧设备私钥缺失"
PRIVATE_KEY_INVALID = "旧设备私钥无效"
PRIVATE_KEY_FORMAT = "旧设备私钥格式无效"


class Refused(Exception):
    """A reader refused its input with one of the messages above."""


# ---- deterministic material ----

def derive(label: str, length: int = 32) -> bytes:
    """Fixed bytes for a label, so every generated tree is reproducible."""
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(f"{label}#{counter}".encode()).digest()
        counter += 1
    return out[:length]


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


# ---- the two wrappings ----

def keychain_key(password: bytes) -> bytes:
    return PBKDF2HMAC(algorithm=hashes.SHA1(), length=16, salt=b"saltysalt", iterations=1003).derive(password)


def wrap_keychain(password: bytes, plaintext: bytes, pad: bool = True) -> bytes:
    """The "v10" form: AES-128-CBC under the password's derived key, IV of 16 spaces, PKCS#7 padding. With
    `pad` False the plaintext is encrypted as it is (it must fill whole blocks), to build broken padding."""
    if pad:
        padder = padding.PKCS7(128).padder()
        plaintext = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(keychain_key(password)), modes.CBC(b" " * 16)).encryptor()
    return KEYCHAIN_PREFIX + encryptor.update(plaintext) + encryptor.finalize()


def wrap_local(protection_key: bytes, nonce: bytes, plaintext: bytes) -> bytes:
    """The local form: header, 12-byte nonce, AES-256-GCM ciphertext and tag, the header as associated data."""
    return LOCAL_HEADER + nonce + AESGCM(protection_key).encrypt(nonce, plaintext, LOCAL_HEADER)


def seal_record(wrapped_key: bytes, record_key: bytes, nonce: bytes, folder: str, name: str, plaintext: bytes):
    """One old sealed record file as a JSON object."""
    sealed = AESGCM(record_key).encrypt(nonce, plaintext, f"{folder}/{name}".encode())
    return {"v": 1, "key": b64(wrapped_key), "iv": b64(nonce), "body": b64(sealed[:-16]), "tag": b64(sealed[-16:])}


def identity_file(wrapped: bytes) -> bytes:
    return IDENTITY_HEADER + wrapped


def ed25519_pkcs8(seed: bytes) -> bytes:
    key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def x25519_pkcs8(secret: bytes) -> bytes:
    key = x25519.X25519PrivateKey.from_private_bytes(secret)
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


# ---- the readers, from the rules ----

def decode_legacy_base64(text: str, largest: int) -> bytes:
    if len(text) > 4 * math.ceil(largest / 3):
        raise Refused(TOO_LARGE)
    try:
        data = base64.b64decode(text.encode("ascii"), validate=True)
    except (ValueError, UnicodeEncodeError):
        raise Refused(ENCODING_INVALID)
    if len(data) > largest or base64.b64encode(data).decode("ascii") != text:
        raise Refused(ENCODING_INVALID)
    return data


def is_integer_one(value) -> bool:
    return type(value) is int and value == 1


def text_member(obj, key):
    if isinstance(obj, dict) and isinstance(obj.get(key), str):
        return obj[key]
    return None


def unlock_keychain(value: bytes, password: bytes) -> bytes:
    if not (19 <= len(value) <= 262144) or not value.startswith(KEYCHAIN_PREFIX) or len(password) > 4096 \
            or (len(value) - 3) % 16:
        raise Refused(KEYCHAIN_VALUE_INVALID)
    decryptor = Cipher(algorithms.AES(keychain_key(password)), modes.CBC(b" " * 16)).decryptor()
    plain = decryptor.update(value[3:]) + decryptor.finalize()
    n = plain[-1]
    if not 1 <= n <= 16 or plain[-n:] != bytes([n]) * n:
        raise Refused(KEYCHAIN_MISMATCH)
    return plain[:-n]


def gcm_open(key: bytes, nonce: bytes, sealed: bytes, aad: bytes) -> bytes:
    if len(key) != 32 or len(nonce) != 12 or len(sealed) < 16:
        raise Refused(RECORD_FORMAT)
    try:
        return AESGCM(key).decrypt(nonce, sealed, aad)
    except Exception:
        raise Refused(RECORD_UNLOCK)


def unwrap(keys, value: bytes) -> bytes:
    protection_key, password = keys
    if value.startswith(LOCAL_HEADER):
        if protection_key is None:
            raise Refused(LOCAL_KEY_MISSING)
        if len(value) <= 42:
            raise Refused(WRAPPED_KEY_INVALID)
        return gcm_open(protection_key, value[15:27], value[27:], LOCAL_HEADER)
    if password is None:
        raise Refused(NEEDS_KEYCHAIN)
    return unlock_keychain(value, password)


def utf8(data: bytes, message: str) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(message)


def read_protection(settings, password):
    """Answers (protection key, password)."""
    if not isinstance(settings, dict) or not is_integer_one(settings.get("v")):
        raise Refused(SETTINGS_VERSION)
    mode = settings.get("mode")
    if mode == "basic":
        text = text_member(settings, "key")
        if text is None:
            raise Refused(PROTECTION_KEY_MISSING)
        key = decode_legacy_base64(text, 32)
    elif mode == "keychain":
        if password is None:
            raise Refused(KEYCHAIN_NOT_AUTHORISED)
        text = text_member(settings, "sealed")
        if text is None:
            raise Refused(PROTECTION_KEY_MISSING)
        plain = unlock_keychain(decode_legacy_base64(text, 16384), password)
        key = decode_legacy_base64(utf8(plain, PROTECTION_KEY_INVALID), 32)
    else:
        raise Refused(PROTECTION_MODE)
    if len(key) != 32:
        raise Refused(PROTECTION_KEY_INVALID)
    return key, password


def strict_json(data: bytes):
    """JSON as the readers accept it: UTF-8, no duplicate keys."""
    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate key")
        return dict(pairs)

    def no_constants(name):
        raise ValueError(name)

    text = data.decode("utf-8")
    return json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constants)


def single_component(name: str) -> bool:
    return name not in ("", ".", "..") and "/" not in name and "\\" not in name


def open_record(keys, folder: str, name: str, record):
    if not isinstance(record, dict) or not is_integer_one(record.get("v")) or not single_component(folder) \
            or not single_component(name):
        raise Refused(RECORD_PLACE)
    text = text_member(record, "key")
    if text is None:
        raise Refused(RECORD_KEY_MISSING)
    key_plain = unwrap(keys, decode_legacy_base64(text, 16384))
    record_key = decode_legacy_base64(utf8(key_plain, RECORD_KEY_INVALID), 32)
    text = text_member(record, "iv")
    if text is None:
        raise Refused(RECORD_NONCE_MISSING)
    iv = decode_legacy_base64(text, 12)
    text = text_member(record, "body")
    if text is None:
        raise Refused(RECORD_BODY_MISSING)
    body = decode_legacy_base64(text, 100663296)
    text = text_member(record, "tag")
    if text is None:
        raise Refused(RECORD_TAG_MISSING)
    tag = decode_legacy_base64(text, 16)
    if len(tag) != 16:
        raise Refused(RECORD_TAG_INVALID)
    plain = gcm_open(record_key, iv, body + tag, f"{folder}/{name}".encode())
    try:
        return strict_json(plain)
    except ValueError:
        raise Refused(RECORD_CONTENT)


def read_identity(keys, data: bytes) -> bytes:
    if not 18 <= len(data) <= 8192 or not data.startswith(IDENTITY_HEADER):
        raise Refused(IDENTITY_VERSION)
    plain = unwrap(keys, data[18:])
    try:
        identity = strict_json(plain)
    except ValueError:
        raise Refused(IDENTITY_INVALID)
    text = text_member(identity, "privateKey")
    if text is None:
        raise Refused(PRIVATE_KEY_MISSING)
    if "=" in text or len(text) % 4 == 1 or any(c not in URLSAFE for c in text):
        raise Refused(PRIVATE_KEY_INVALID)
    try:
        key = unb64u(text)
    except ValueError:
        raise Refused(PRIVATE_KEY_INVALID)
    if b64u(key) != text:
        raise Refused(PRIVATE_KEY_INVALID)
    if not is_integer_one(identity.get("version")) or len(key) != 48 or key[:16] != ED25519_PKCS8_PREFIX:
        raise Refused(PRIVATE_KEY_FORMAT)
    return key[16:]


URLSAFE = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


# ---- an older installation ----

def room_code(index: int) -> str:
    """A version-3 room code (mode "lan", retention "room", never expiring) with a fixed secret."""
    body = {"v": 3, "mode": "lan", "relayUrl": "", "retention": "room", "expiresAt": 0,
            "secret": b64u(derive(f"room-secret-{index}"))}
    return "HM3-" + b64u(compact(body).encode())


def room_folder(code: str) -> str:
    return hashlib.sha256(code.encode()).hexdigest()


def peer_id(label: str) -> str:
    return "peer-" + derive(f"peer-{label}", 8).hex()


def message_id(room: int, index: int) -> str:
    return derive(f"message-{room}-{index}", 12).hex()


def default_room(index: int, message_count: int):
    """The plaintexts of one old room: its room record and its messages (own and from one member, alternately)."""
    code = room_code(index)
    own = peer_id(f"own-{index}")
    member = peer_id(f"member-{index}")
    messages = []
    sent, received, read_sent = [], [], []
    for m in range(message_count):
        mid = message_id(index, m)
        mine = m % 2 == 0
        messages.append((mid, {"messageId": mid, "from": own if mine else member, "text": f"旧消息 {index}-{m}",
                               "at": 1700000000000 + 1000 * m, "attachments": []}))
        if mine:
            sent.append([mid, {"recipients": [member], "delivered": [member] if m % 4 == 0 else [], "read": [],
                               "mediaPending": False}])
        else:
            received.append([mid, member])
            read_sent.append(mid)
    protocol = {
        "peerId": own,
        "offline": {
            "keys": {"signing": b64u(ed25519_pkcs8(derive(f"offline-signing-{index}"))),
                     "encryption": b64u(x25519_pkcs8(derive(f"offline-encryption-{index}")))},
            "members": [[member, {"peerId": member, "offline": None, "avatarImage": None}]],
            "withdrawn": [], "destroyed": [], "deadlines": [], "outbox": [], "seen": {},
        },
        "sentMessages": sent,
        "receivedFrom": received,
        "readSent": read_sent,
        "messageIds": [mid for mid, _ in messages],
        "avatarIndex": index % 8,
        "avatarImage": None,
        "roomAvatarState": None,
        "ownerPrivateKey": "",
        "roomNameState": {"name": f"旧房间 {index}"},
    }
    record = {"roomCode": code, "alias": "成员", "left": False, "textDisplay": "hover", "protocol": protocol}
    return {"code": code, "record": record, "messages": messages}


class Installation:
    """The keys of one older installation and the wrapping of its values."""

    def __init__(self, mode="basic", record_wrap="local", label="tree"):
        self.mode = mode
        self.record_wrap = record_wrap
        self.label = label
        self.protection_key = derive(f"{label}-protection-key")
        self.password = b64(derive(f"{label}-keychain-password", 16)).encode()
        self.counter = 0

    def _next(self, what: str) -> bytes:
        self.counter += 1
        return derive(f"{self.label}-{what}-{self.counter}")

    def wrap_for(self, number: int) -> str:
        """The wrapping of the `number`th value: the tree's choice, or alternating local and keychain."""
        if self.record_wrap == "mixed":
            return "keychain" if number % 2 else "local"
        return self.record_wrap

    def wrap(self, plaintext: bytes, how: str) -> bytes:
        if how == "keychain":
            return wrap_keychain(self.password, plaintext)
        return wrap_local(self.protection_key, self._next("wrap-nonce")[:12], plaintext)

    def settings(self):
        if self.mode == "basic":
            return {"v": 1, "mode": "basic", "key": b64(self.protection_key)}
        return {"v": 1, "mode": "keychain",
                "sealed": b64(wrap_keychain(self.password, b64(self.protection_key).encode()))}

    def record(self, folder: str, name: str, plaintext, how=None):
        """A sealed record file of a JSON plaintext, its record key wrapped `how` (default: the tree's choice)."""
        how = how or self.wrap_for(0)
        record_key = self._next("record-key")
        wrapped = self.wrap(b64(record_key).encode(), how)
        body = compact(plaintext).encode()
        return seal_record(wrapped, record_key, self._next("record-nonce")[:12], folder, name, body)


def write_file(path: pathlib.Path, data: bytes):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def fingerprints(count: int = 2):
    """Old verified-device fingerprints: eight groups of eight upper-case hex digits."""
    return [" ".join(derive(f"fingerprint-{i}", 32).hex().upper()[8 * g:8 * g + 8] for g in range(8))
            for i in range(count)]


def write_tree(root, rooms, installation: Installation, identity_seed=None, preferences=True, stickers=None,
               emoji=None, verified=None):
    """Writes an older installation's data folder at `root`. `rooms` holds dicts with "code", "record" (the room
    record's plaintext), "messages" (pairs of message id and plaintext) and optionally "wrap" ("local" or
    "keychain", for this room's record keys), "folder" (another folder name than the code's digest; records are
    sealed for the folder they are stored in) and "files" (further file names with their raw bytes).
    `stickers` (old sticker items) and `emoji` (old meme items), when given, are written as the sealed sticker
    library and online-emoji favourites; `verified` (fingerprint texts) replaces the default verified devices.
    Answers a summary of what was written."""
    root = pathlib.Path(root)
    inst = installation
    write_file(root / "local-protection.json", compact(inst.settings()).encode())
    summary = {"mode": inst.mode, "protectionKey": b64u(inst.protection_key), "password": b64(inst.password),
               "rooms": [], "identitySeed": None}
    if identity_seed is not None:
        plain = compact({"version": 1, "privateKey": b64u(ed25519_pkcs8(identity_seed))}).encode()
        write_file(root / "Identity" / "device-identity.bin", identity_file(inst.wrap(plain, inst.wrap_for(1))))
        summary["identitySeed"] = b64u(identity_seed)
    (root / "Rooms").mkdir(parents=True, exist_ok=True)
    for number, room in enumerate(rooms):
        how = room.get("wrap") or inst.wrap_for(number)
        folder = room.get("folder") or room_folder(room["code"])
        write_file(root / "Rooms" / folder / "room.bin",
                   compact(inst.record(folder, "room.bin", room["record"], how)).encode())
        for mid, plaintext in room["messages"]:
            name = f"{mid}.bin"
            write_file(root / "Rooms" / folder / name, compact(inst.record(folder, name, plaintext, how)).encode())
        for name, data in room.get("files", {}).items():
            write_file(root / "Rooms" / folder / name, data)
        summary["rooms"].append({"folder": folder, "code": room["code"], "wrap": how,
                                 "messages": [mid for mid, _ in room["messages"]]})
    if preferences:
        listed = fingerprints() if verified is None else verified
        plain = compact({"version": 1, "fingerprints": listed}).encode()
        write_file(root / "Identity" / "verified-devices.bin", inst.wrap(plain, inst.wrap_for(0)))
        write_file(root / "notification-sound.json", compact({"enabled": False}).encode())
        write_file(root / "welcome-completed.json", compact({"completed": True}).encode())
        if rooms:
            write_file(root / "last-room.json", compact({"v": 1, "id": room_folder(rooms[0]["code"])}).encode())
    if stickers is not None:
        write_file(root / "Stickers" / "library.bin",
                   compact(inst.record("Stickers", "library.bin", {"v": 1, "items": stickers})).encode())
    if emoji is not None:
        write_file(root / "OnlineEmoji" / "favorites.bin",
                   compact(inst.record("OnlineEmoji", "favorites.bin", emoji)).encode())
    return summary


def tree_args(argv=None):
    parser = argparse.ArgumentParser(description="Write an older installation's data folder.")
    sub = parser.add_subparsers(dest="command", required=True)
    tree = sub.add_parser("tree")
    tree.add_argument("dir")
    tree.add_argument("--rooms", type=int, default=2)
    tree.add_argument("--messages", type=int, default=3)
    tree.add_argument("--mode", choices=["basic", "keychain"], default="basic")
    tree.add_argument("--record-wrap", choices=["local", "keychain", "mixed"], default="local")
    tree.add_argument("--no-identity", action="store_true")
    tree.add_argument("--no-preferences", action="store_true")
    tree.add_argument("--home", action="store_true", help="DIR is a home folder; write below the old root in it")
    tree.add_argument("--summary", help="also write the summary to this file")
    return parser.parse_args(argv)


def main(argv=None):
    args = tree_args(argv)
    root = pathlib.Path(args.dir)
    if args.home:
        root = root / OLD_ROOT
    inst = Installation(args.mode, args.record_wrap)
    rooms = [default_room(i, args.messages) for i in range(args.rooms)]
    seed = None if args.no_identity else derive("tree-identity-seed")
    summary = write_tree(root, rooms, inst, seed, not args.no_preferences)
    text = json.dumps(summary, ensure_ascii=False, indent=1) + "\n"
    if args.summary:
        pathlib.Path(args.summary).write_text(text, encoding="utf-8")
    sys.stdout.write(text)


# ---- vectors for morvel-core ----

def answer_of(name, command, request, compute):
    """A vector whose expected answer the readers above compute."""
    try:
        return vector(name, command, request, ok=compute())
    except Refused as refused:
        return vector(name, command, request, error=str(refused))


def expect(case, ok=None, error=None):
    """Checks that the oracle's readers agree with what the case was built to show."""
    if error is not None:
        assert case["answer"] == {"error": error}, (case["name"], case["answer"])
    else:
        assert case["answer"] == {"ok": ok}, (case["name"], case["answer"])
    return case


def password_field(password):
    return None if password is None else b64(password)


def protection_vectors(basic, keychain):
    out = []
    inst = Installation("keychain", label="vectors")

    def case(name, settings, password, ok=None, error=None):
        request = {"settings": settings, "password": password_field(password)}

        def compute():
            key, _ = read_protection(settings, password)
            return {"key": b64u(key)}
        out.append(expect(answer_of("protection " + name, "legacy-protection", request, compute), ok, error))

    pw = inst.password
    key_answer = {"key": b64u(inst.protection_key)}
    case("basic", basic, None, ok=key_answer)
    case("basic keeps a given password", basic, pw, ok=key_answer)
    case("keychain", keychain, pw, ok=key_answer)
    case("keychain without password", keychain, None, error=KEYCHAIN_NOT_AUTHORISED)
    case("keychain wrong password", keychain, b"wrong password", error=KEYCHAIN_MISMATCH)
    case("password of 4096 bytes", {"v": 1, "mode": "keychain",
                                    "sealed": b64(wrap_keychain(b"p" * 4096, b64(inst.protection_key).encode()))},
         b"p" * 4096, ok=key_answer)
    case("password of 4097 bytes", {"v": 1, "mode": "keychain",
                                    "sealed": b64(wrap_keychain(b"p" * 4097, b64(inst.protection_key).encode()))},
         b"p" * 4097, error=KEYCHAIN_VALUE_INVALID)
    for name, v in [("float", 1.0), ("text", "1"), ("two", 2), ("null", None)]:
        case(f"version {name}", dict(basic, v=v), None, error=SETTINGS_VERSION)
    case("version missing", {"mode": "basic", "key": basic["key"]}, None, error=SETTINGS_VERSION)
    case("other mode", dict(basic, mode="Basic"), None, error=PROTECTION_MODE)
    case("mode missing", {"v": 1, "key": basic["key"]}, None, error=PROTECTION_MODE)
    case("basic key missing", {"v": 1, "mode": "basic"}, None, error=PROTECTION_KEY_MISSING)
    case("basic key not text", {"v": 1, "mode": "basic", "key": 5}, None, error=PROTECTION_KEY_MISSING)
    case("basic key of 31 bytes", dict(basic, key=b64(bytes(31))), None, error=PROTECTION_KEY_INVALID)
    case("basic key of 33 bytes", dict(basic, key=b64(bytes(33))), None, error=ENCODING_INVALID)
    case("basic key one character over", dict(basic, key=b64(bytes(33)) + "A"), None, error=TOO_LARGE)
    case("basic key padding missing", dict(basic, key=basic["key"].rstrip("=")), None, error=ENCODING_INVALID)
    case("basic key extra padding", dict(basic, key=b64(bytes(30)) + "=="), None, error=ENCODING_INVALID)
    case("basic key url-safe", dict(basic, key=b64(b"\xfb" * 32).replace("+", "-")), None, error=ENCODING_INVALID)
    case("basic key trailing bits", dict(basic, key=b64(bytes(32))[:-2] + "B="), None, error=ENCODING_INVALID)
    case("keychain sealed missing", {"v": 1, "mode": "keychain"}, pw, error=PROTECTION_KEY_MISSING)
    not_utf8 = wrap_keychain(pw, b"\xff" * 44)
    case("keychain plaintext not UTF-8", dict(keychain, sealed=b64(not_utf8)), pw, error=PROTECTION_KEY_INVALID)
    short_key = wrap_keychain(pw, b64(bytes(16)).encode())
    case("keychain key of 16 bytes", dict(keychain, sealed=b64(short_key)), pw, error=PROTECTION_KEY_INVALID)
    case("keychain value of 18 bytes", dict(keychain, sealed=b64(b"v10" + bytes(15))), pw,
         error=KEYCHAIN_VALUE_INVALID)
    case("keychain value of 20 bytes", dict(keychain, sealed=b64(wrap_keychain(pw, b"") + b"x")), pw,
         error=KEYCHAIN_VALUE_INVALID)
    case("keychain value of 19 bytes", dict(keychain, sealed=b64(wrap_keychain(pw, b""))), pw,
         error=PROTECTION_KEY_INVALID)
    case("keychain prefix v11", dict(keychain, sealed=b64(b"v11" + unb64(keychain["sealed"])[3:])), pw,
         error=KEYCHAIN_VALUE_INVALID)
    bad_padding = wrap_keychain(pw, b64(inst.protection_key).encode() + b"\x03\x02\x03\x03", pad=False)
    case("keychain broken padding", dict(keychain, sealed=b64(bad_padding)), pw, error=KEYCHAIN_MISMATCH)
    zero_padding = wrap_keychain(pw, b64(inst.protection_key).encode() + b"\x00\x00\x00\x00", pad=False)
    case("keychain zero padding", dict(keychain, sealed=b64(zero_padding)), pw, error=KEYCHAIN_MISMATCH)
    sealed_max = 4 * math.ceil(16384 / 3)
    case("sealed one character over", dict(keychain, sealed="A" * (sealed_max + 1)), pw, error=TOO_LARGE)
    case("sealed of 16385 bytes", dict(keychain, sealed=b64(b"v10" + bytes(16382))), pw, error=ENCODING_INVALID)
    return out


def unb64(text: str) -> bytes:
    return base64.b64decode(text, validate=True)


def record_vectors(basic, keychain):
    out = []
    inst = Installation("keychain", label="vectors")
    pw = inst.password
    folder = room_folder(room_code(0))
    plaintext = {"messageId": "m" * 16, "from": "peer-0001", "text": "你好", "n": [1, 2.5, None, True]}
    local_record = inst.record(folder, "room.bin", plaintext, "local")
    keychain_record = inst.record(folder, "room.bin", plaintext, "keychain")

    def case(name, settings, password, folder_name, file_name, record, ok=None, error=None):
        request = {"settings": settings, "password": password_field(password), "folder": folder_name,
                   "file": file_name, "record": record}

        def compute():
            keys = read_protection(settings, password)
            return open_record(keys, folder_name, file_name, record)
        out.append(expect(answer_of("record " + name, "legacy-record-open", request, compute), ok, error))

    case("local key, basic mode", basic, None, folder, "room.bin", local_record, ok=plaintext)
    case("local key, keychain mode", keychain, pw, folder, "room.bin", local_record, ok=plaintext)
    case("keychain key, keychain mode", keychain, pw, folder, "room.bin", keychain_record, ok=plaintext)
    case("keychain key, basic mode with password", basic, pw, folder, "room.bin", keychain_record, ok=plaintext)
    case("keychain key, basic mode without password", basic, None, folder, "room.bin", keychain_record,
         error=NEEDS_KEYCHAIN)
    case("moved to another folder", basic, None, "f" * 64, "room.bin", local_record, error=RECORD_UNLOCK)
    case("stored under another name", basic, None, folder, "other.bin", local_record, error=RECORD_UNLOCK)
    for name, folder_name, file_name in [("empty folder", "", "room.bin"), ("dot folder", ".", "room.bin"),
                                         ("dot-dot file", folder, ".."), ("slash", "a/b", "room.bin"),
                                         ("backslash", folder, "a\\b"), ("empty file", folder, "")]:
        case(name, basic, None, folder_name, file_name, local_record, error=RECORD_PLACE)
    case("version float", basic, None, folder, "room.bin", dict(local_record, v=1.0), error=RECORD_PLACE)
    case("version missing", basic, None, folder, "room.bin",
         {k: v for k, v in local_record.items() if k != "v"}, error=RECORD_PLACE)
    for key, error in [("key", RECORD_KEY_MISSING), ("iv", RECORD_NONCE_MISSING), ("body", RECORD_BODY_MISSING),
                       ("tag", RECORD_TAG_MISSING)]:
        case(f"{key} missing", basic, None, folder, "room.bin",
             {k: v for k, v in local_record.items() if k != key}, error=error)
        case(f"{key} not text", basic, None, folder, "room.bin", dict(local_record, **{key: 7}), error=error)
    tag = unb64(local_record["tag"])
    case("tag of 15 bytes", basic, None, folder, "room.bin", dict(local_record, tag=b64(tag[:15])),
         error=RECORD_TAG_INVALID)
    case("tag of 17 bytes", basic, None, folder, "room.bin", dict(local_record, tag=b64(tag + b"\0")),
         error=ENCODING_INVALID)
    case("tag one character over", basic, None, folder, "room.bin", dict(local_record, tag=local_record["tag"] + "A"),
         error=TOO_LARGE)
    case("iv of 11 bytes", basic, None, folder, "room.bin", dict(local_record, iv=b64(bytes(11))),
         error=RECORD_FORMAT)
    case("iv of 13 bytes", basic, None, folder, "room.bin", dict(local_record, iv=b64(bytes(13))), error=TOO_LARGE)
    body = unb64(local_record["body"])
    case("body altered", basic, None, folder, "room.bin",
         dict(local_record, body=b64(bytes([body[0] ^ 1]) + body[1:])), error=RECORD_UNLOCK)
    case("body trailing bits", basic, None, folder, "room.bin", dict(local_record, body="AB=="),
         error=ENCODING_INVALID)

    def keyed(wrapped, record_key=None, content=None, name="room.bin"):
        record_key = record_key if record_key is not None else derive("vectors-odd-record-key")
        body = content if content is not None else compact(plaintext).encode()
        return seal_record(wrapped, record_key, derive("vectors-odd-nonce", 12), folder, name, body)

    key32 = derive("vectors-odd-record-key")
    local = Installation("basic", label="vectors")
    nonce = derive("vectors-wrap", 12)
    case("wrapped key of 42 bytes", basic, None, folder, "room.bin",
         keyed(LOCAL_HEADER + nonce + bytes(15)), error=WRAPPED_KEY_INVALID)
    case("wrapped key of 43 bytes (empty key text)", basic, None, folder, "room.bin",
         keyed(wrap_local(local.protection_key, nonce, b"")), error=RECORD_FORMAT)
    case("wrapped key under another protection key", basic, None, folder, "room.bin",
         keyed(wrap_local(derive("another"), nonce, b64(key32).encode())), error=RECORD_UNLOCK)
    case("wrapped key of 14 bytes, no password", basic, None, folder, "room.bin", keyed(LOCAL_HEADER[:14]),
         error=NEEDS_KEYCHAIN)
    case("wrapped key of 14 bytes, password", basic, pw, folder, "room.bin", keyed(LOCAL_HEADER[:14]),
         error=KEYCHAIN_VALUE_INVALID)
    case("record key text not UTF-8", basic, None, folder, "room.bin",
         keyed(wrap_local(local.protection_key, nonce, b"\xc0\xaf" * 22)), error=RECORD_KEY_INVALID)
    case("record key of 31 bytes", basic, None, folder, "room.bin",
         keyed(wrap_local(local.protection_key, nonce, b64(bytes(31)).encode())), error=RECORD_FORMAT)
    case("record key text over its bound", basic, None, folder, "room.bin",
         keyed(wrap_local(local.protection_key, nonce, b64(bytes(33)).encode() + b"A")), error=TOO_LARGE)
    good_key = wrap_local(local.protection_key, nonce, b64(key32).encode())
    case("wrapped key 16385 bytes", basic, None, folder, "room.bin",
         dict(keyed(good_key), key=b64(good_key + bytes(16385 - len(good_key)))), error=ENCODING_INVALID)
    case("plaintext not JSON", basic, None, folder, "room.bin", keyed(good_key, content=b"{not json"),
         error=RECORD_CONTENT)
    case("plaintext with a duplicate key", basic, None, folder, "room.bin",
         keyed(good_key, content=b'{"a":1,"a":2}'), error=RECORD_CONTENT)
    case("plaintext not UTF-8", basic, None, folder, "room.bin", keyed(good_key, content=b'"\xff"'),
         error=RECORD_CONTENT)
    case("plaintext a bare text", basic, None, folder, "room.bin", keyed(good_key, content=b'"text"'), ok="text")
    return out


def identity_vectors(basic, keychain):
    out = []
    inst = Installation("keychain", label="vectors")
    pw = inst.password
    seed = derive("vectors-identity-seed")

    def plain(**fields):
        return compact(dict({"version": 1, "privateKey": b64u(ed25519_pkcs8(seed))}, **fields)).encode()

    def case(name, settings, password, data, ok=None, error=None):
        request = {"settings": settings, "password": password_field(password), "file": b64(data)}

        def compute():
            keys = read_protection(settings, password)
            return {"seed": b64u(read_identity(keys, data))}
        out.append(expect(answer_of("identity " + name, "legacy-identity", request, compute), ok, error))

    local = identity_file(inst.wrap(plain(), "local"))
    case("local", basic, None, local, ok={"seed": b64u(seed)})
    case("keychain", keychain, pw, identity_file(inst.wrap(plain(), "keychain")), ok={"seed": b64u(seed)})
    case("keychain without password", basic, None, identity_file(inst.wrap(plain(), "keychain")),
         error=NEEDS_KEYCHAIN)
    case("header only", basic, None, IDENTITY_HEADER, error=NEEDS_KEYCHAIN)
    case("17 bytes", basic, None, IDENTITY_HEADER[:17], error=IDENTITY_VERSION)
    case("other header", basic, None, b"MORVEL-IDENTITY-2\n" + local[18:], error=IDENTITY_VERSION)
    padded = local + bytes(8193 - len(local))
    case("8193 bytes", basic, None, padded, error=IDENTITY_VERSION)
    case("8192 bytes", basic, None, padded[:8192], error=RECORD_UNLOCK)
    case("bare seed", basic, None, identity_file(inst.wrap(plain(privateKey=b64u(seed)), "local")),
         error=PRIVATE_KEY_FORMAT)
    case("version float", basic, None, identity_file(inst.wrap(plain(version=1.0), "local")),
         error=PRIVATE_KEY_FORMAT)
    case("version missing", basic, None,
         identity_file(inst.wrap(compact({"privateKey": b64u(ed25519_pkcs8(seed))}).encode(), "local")),
         error=PRIVATE_KEY_FORMAT)
    other_prefix = bytes.fromhex("302e020100300506032b656e04220420") + seed
    case("x25519 prefix", basic, None, identity_file(inst.wrap(plain(privateKey=b64u(other_prefix)), "local")),
         error=PRIVATE_KEY_FORMAT)
    case("private key missing", basic, None, identity_file(inst.wrap(compact({"version": 1}).encode(), "local")),
         error=PRIVATE_KEY_MISSING)
    case("private key not text", basic, None, identity_file(inst.wrap(plain(privateKey=3), "local")),
         error=PRIVATE_KEY_MISSING)
    case("private key padded", basic, None,
         identity_file(inst.wrap(plain(privateKey=b64u(ed25519_pkcs8(seed)) + "=="), "local")),
         error=PRIVATE_KEY_INVALID)
    case("private key with a plus sign", basic, None,
         identity_file(inst.wrap(plain(privateKey=b64u(ed25519_pkcs8(seed))[:-1] + "+"), "local")),
         error=PRIVATE_KEY_INVALID)
    case("not JSON", basic, None, identity_file(inst.wrap(b"identity", "local")), error=IDENTITY_INVALID)
    case("a JSON array", basic, None, identity_file(inst.wrap(b"[1]", "local")), error=PRIVATE_KEY_MISSING)
    return out


def vectors():
    inst = Installation("keychain", label="vectors")
    basic = Installation("basic", label="vectors").settings()
    keychain = inst.settings()
    return protection_vectors(basic, keychain) + record_vectors(basic, keychain) + identity_vectors(basic, keychain)


if __name__ == "__main__":
    main()
