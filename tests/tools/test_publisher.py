"""Tests of the publisher tool and the hostile-archive generator.

Run: /usr/bin/python3 -m unittest discover -s tests/tools -v
"""

import base64
import contextlib
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
TOOL = ROOT / "tools" / "publisher" / "tessaro_publish.py"
sys.path.insert(0, str(TOOL.parent))
sys.path.insert(0, str(HERE))

import hostile_zips  # noqa: E402
import tessaro_publish  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402

KEY_SET_TEXT = (ROOT / "tools" / "dev-keys" / "development-only-trust-keys.json").read_bytes()
KEY_SET = json.loads(KEY_SET_TEXT)
ENVELOPE_RE = re.compile(rb'^\{"keyId":"development-only-2026","payload":"[A-Za-z0-9+/]+=*",'
                         rb'"signature":"[A-Za-z0-9+/]{512}"\}$')


def publish(*argv):
    """Run the tool in-process; returns (exit code, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = tessaro_publish.main([str(a) for a in argv])
    return code, out.getvalue().strip(), err.getvalue()


def public_key():
    element = KEY_SET[0]
    return rsa.RSAPublicNumbers(int.from_bytes(base64.b64decode(element["exponent"]), "big"),
                                int.from_bytes(base64.b64decode(element["modulus"]), "big")).public_key()


def open_envelope(path):
    """The payload bytes of an envelope file after checking its form and signature."""
    text = Path(path).read_bytes()
    assert ENVELOPE_RE.match(text), text[:200]
    envelope = json.loads(text)
    payload = base64.b64decode(envelope["payload"], validate=True)
    public_key().verify(base64.b64decode(envelope["signature"]), payload, padding.PKCS1v15(),
                        hashes.SHA256())
    return payload


def sha(data):
    return hashlib.sha256(data).hexdigest()


# --- An independent model of the launcher's package checks, used as the oracle for fixtures ---

def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def path_message(raw):
    """The launcher's refusal of a package path given as bytes, or None."""
    if not 1 <= len(raw) <= 240 or any(b in b'\\:*?<>|"\0' for b in raw):
        return hostile_zips.BAD_PATH
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return hostile_zips.BAD_UTF8
    if text[0] == "/" or text[-1] == "/":
        return hostile_zips.ABSOLUTE_PATH
    for segment in text.split("/"):
        if segment in ("", ".", "..") or len(segment) > 255 or segment[-1] in ". ":
            return hostile_zips.BAD_PATH
        if any(ord(c) < 32 or ord(c) == 127 for c in segment):
            return hostile_zips.CONTROL
        base = segment.split(".")[0].upper()
        if base in ("CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$") or (
                len(base) == 4 and base[:3] in ("COM", "LPT") and base[3].isdigit()):
            return hostile_zips.RESERVED
    return None


def manifest_problems(manifest):
    files = manifest["files"]
    keys = [path.lower() for path in (f["path"] for f in files)]
    problems = [f["path"] for f in files if path_message(f["path"].encode()) or
                not re.fullmatch("[0-9a-f]{64}", f["sha256"])]
    key_set = set(keys)
    if len(key_set) != len(keys):
        problems.append("duplicate path")
    if any(key[:i] in key_set for key in keys for i, c in enumerate(key) if c == "/"):
        problems.append("file is also a folder")
    artifact = manifest["artifact"]
    if (artifact["unpackedSize"] != sum(f["size"] for f in files) or artifact["fileCount"] != len(files)
            or artifact["artifactId"] != manifest["releaseId"]):
        problems.append("totals")
    if not {"apptessaro.exe", "delivery-manifest.json"} <= key_set:
        problems.append("required files")
    return problems


def model_extract(archive_path, manifest):
    """What the launcher's extraction reports for this archive: its message, or None."""
    expected = {ascii_lower(f["path"]): f for f in manifest["files"]}
    with zipfile.ZipFile(archive_path) as archive:
        infos = archive.infolist()
        if len(infos) > len(manifest["files"]) + 10_000:
            return hostile_zips.TOO_MANY
        seen = set()
        for info in infos:
            if info.flag_bits & 0x41 or info.compress_type not in (0, 8):
                return hostile_zips.UNSUPPORTED
            raw = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            if b"\0" in raw:
                return hostile_zips.NUL_NAME
            is_dir = raw.endswith(b"/") or bool(info.external_attr & 0x10)
            raw = raw[:-1] if is_dir and raw.endswith(b"/") else raw
            message = path_message(raw)
            if message:
                return message
            key = ascii_lower(raw.decode())
            if key in seen:
                return hostile_zips.DUPLICATE
            seen.add(key)
            kind = (info.external_attr >> 16) & 0xF000
            if kind not in (0, 0x8000) and not (kind == 0x4000 and is_dir):
                return hostile_zips.LINK
            if is_dir:
                if info.file_size:
                    return hostile_zips.BAD_FOLDER
                continue
            listed = expected.get(key)
            if listed is None or listed["size"] != info.file_size:
                return hostile_zips.NOT_IN_MANIFEST
            try:
                content = archive.read(info)
            except zipfile.BadZipFile:
                return hostile_zips.DAMAGED
            if sha(content) != listed["sha256"]:
                return hostile_zips.TAMPERED
            del expected[key]
    return hostile_zips.MISSING if expected else None


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._temp.name)
        self.addCleanup(self._temp.cleanup)

    def write(self, relative, data=b""):
        path = self.tmp / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path


class KeysAndEnvelopes(TempDirTest):
    def test_development_key_set_matches_the_private_key(self):
        self.assertRegex(KEY_SET_TEXT, rb'^\[\{"exponent":"AQAB","keyId":"development-only-2026",'
                                       rb'"modulus":"[A-Za-z0-9+/]{512}"\}\]$')
        pem = (ROOT / "tools" / "dev-keys" / "development-only-private-key.pem").read_bytes()
        self.assertTrue(pem.startswith(b"-----BEGIN PRIVATE KEY-----\n"))  # PKCS#8, unencrypted
        key = serialization.load_pem_private_key(pem, password=None)
        self.assertEqual(key.public_key().public_numbers(), public_key().public_numbers())
        self.assertEqual(key.key_size, 3072)

    def test_keygen_writes_a_pair_and_never_overwrites_it(self):
        code, _, _ = publish("keygen", "--out", self.tmp, "--key-id", "release-signing-2026")
        self.assertEqual(code, 0)
        keys = (self.tmp / "release-signing-trust-keys.json").read_bytes()
        self.assertRegex(keys, rb'^\[\{"exponent":"AQAB","keyId":"release-signing-2026",'
                               rb'"modulus":"[A-Za-z0-9+/]{512}"\}\]$')
        self.assertEqual(len(keys), 577)
        self.assertEqual(os.stat(self.tmp / "release-signing-private-key.pem").st_mode & 0o077, 0)
        code, _, err = publish("keygen", "--out", self.tmp, "--key-id", "release-signing-2026")
        self.assertEqual(code, 1)
        self.assertIn("exists", err)
        self.assertEqual((self.tmp / "release-signing-trust-keys.json").read_bytes(), keys)
        # A key other than the development key finds its identifier in the trust file beside it.
        self.assertEqual(tessaro_publish.Signer(self.tmp / "release-signing-private-key.pem").key_id,
                         "release-signing-2026")

    def test_sign_keeps_the_payload_bytes_exactly(self):
        payload = '{ "b" :1,\n\t"a":"Grüße" }'.encode()  # unsorted, odd blanks, no newline
        self.write("payload.json", payload)
        code, _, _ = publish("sign", "--in", self.tmp / "payload.json", "--out", self.tmp / "env.json")
        self.assertEqual(code, 0)
        self.assertEqual(open_envelope(self.tmp / "env.json"), payload)

    def test_broken_envelope_options_produce_their_defect(self):
        payload = b'{"a":"\xfb\xff"}'  # Base64 of these bytes needs "+" and "/"
        self.write("payload.json", payload)
        self.write("other.json", b'{"a":1}')
        cases = [
            (["--broken-extra-member", "note=1"], "exactly three members"),
            (["--broken-sign-other-bytes", self.tmp / "other.json"], "signature does not match"),
            (["--broken-base64url"], "Only base64 data"),
        ]
        for options, failure in cases:
            with self.subTest(options=options[0]):
                out = self.tmp / "broken.json"
                code, _, _ = publish("sign", "--in", self.tmp / "payload.json", "--out", out, *options)
                self.assertEqual(code, 0)
                with self.assertRaisesRegex(Exception, failure):
                    tessaro_publish.verify_envelope(out.read_bytes(), KEY_SET)

    def test_command_line_help_runs_under_the_system_python(self):
        result = subprocess.run(["/usr/bin/python3", str(TOOL), "--help"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        for command in ("keygen", "sign", "release", "catalog", "launcher"):
            self.assertIn(command, result.stdout)


class Release(TempDirTest):
    RELEASE_ID = "0b9e4c1a-3f2d-4e5b-8a7c-6d5e4f3a2b1c"

    def setUp(self):
        super().setUp()
        self.write("tree/appTESSARO.exe", b"MZ" + bytes(range(256)) * 8)
        self.write("tree/plugins/Übersicht.txt", "Grüße\n".encode())
        self.write("tree/plugins/empty.dat")
        self.write("tree/data/big.bin", os.urandom(3 * 1024 * 1024 + 17))  # spans copy blocks

    def release(self, *extra, data="data", tree="tree", release_id=RELEASE_ID):
        return publish("release", "--data", self.tmp / data, "--from", self.tmp / tree,
                       "--release-id", release_id, "--channel", "stable", "--version", "2.1.0",
                       "--build-id", "b-2100", *extra)

    def test_release_writes_a_signed_manifest_that_describes_the_zip(self):
        code, out, _ = self.release("--engine", "eng-7", "--authenticode-policy", "unsigned",
                                    "--profile-schema", "2,3,4", "--min-windows-build", "19041")
        self.assertEqual((code, out), (0, self.RELEASE_ID))
        folder = self.tmp / "data" / "releases" / self.RELEASE_ID
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         ["artifact.zip", "manifest.json", "release.json"])
        manifest = json.loads(open_envelope(folder / "manifest.json"))
        artifact = (folder / "artifact.zip").read_bytes()
        self.assertEqual(manifest_problems(manifest), [])
        self.assertEqual(manifest["artifact"], {
            "artifactId": self.RELEASE_ID, "fileCount": 5, "sha256": sha(artifact),
            "size": len(artifact), "unpackedSize": sum(f["size"] for f in manifest["files"])})
        self.assertEqual(manifest["compatibility"], {
            "engine": "eng-7", "minLauncherVersion": "1.0.0", "minWindowsBuild": 19041,
            "profileSchemaMin": 2, "profileSchemaWrite": 3, "profileSchemaMax": 4,
            "projectSchemaMin": 1, "projectSchemaWrite": 1, "projectSchemaMax": 1})
        for member, value in [("schemaVersion", 1), ("product", "tessaro"), ("platform", "win-x64"),
                              ("releaseId", self.RELEASE_ID), ("channel", "stable"),
                              ("version", "2.1.0"), ("buildId", "b-2100"), ("testOnly", False),
                              ("authenticodePolicy", "unsigned")]:
            self.assertEqual(manifest[member], value, member)

        with zipfile.ZipFile(folder / "artifact.zip") as archive:
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos], [f["path"] for f in manifest["files"]])
            self.assertEqual([i.filename for i in infos],
                             ["appTESSARO.exe", "data/big.bin", "delivery-manifest.json",
                              "plugins/empty.dat", "plugins/Übersicht.txt"])
            for info, listed in zip(infos, manifest["files"]):
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual((info.file_size, sha(archive.read(info))),
                                 (listed["size"], listed["sha256"]))
            self.assertEqual(json.loads(archive.read("delivery-manifest.json")),
                             {"buildId": "b-2100", "engine": "eng-7"})
        self.assertIsNone(model_extract(folder / "artifact.zip", manifest))

        record = (folder / "release.json").read_bytes()
        self.assertEqual(json.loads(record), {
            "releaseId": self.RELEASE_ID, "channel": "stable", "version": "2.1.0",
            "buildId": "b-2100", "manifestSha256": sha((folder / "manifest.json").read_bytes()),
            "artifactSha256": sha(artifact), "artifactSize": len(artifact)})
        self.assertEqual(list(json.loads(record)), ["releaseId", "channel", "version", "buildId",
                                                    "manifestSha256", "artifactSha256", "artifactSize"])

    def test_the_same_tree_gives_the_same_archive(self):
        self.assertEqual(self.release(data="one")[0], 0)
        os.utime(self.tmp / "tree" / "appTESSARO.exe", (1, 1))
        self.assertEqual(self.release(data="two")[0], 0)
        one, two = (self.tmp / d / "releases" / self.RELEASE_ID for d in ("one", "two"))
        self.assertEqual((one / "artifact.zip").read_bytes(), (two / "artifact.zip").read_bytes())

    def test_an_existing_delivery_manifest_sets_the_engine_and_must_match(self):
        self.write("tree/Delivery-Manifest.json", b'{"buildId":"b-2100","engine":"from-tree"}')
        self.assertEqual(self.release()[0], 0)
        folder = self.tmp / "data" / "releases" / self.RELEASE_ID
        manifest = json.loads(open_envelope(folder / "manifest.json"))
        self.assertEqual(manifest["compatibility"]["engine"], "from-tree")
        self.assertEqual(sum(f["path"].lower() == "delivery-manifest.json" for f in manifest["files"]), 1)
        code, _, err = self.release("--engine", "other", data="again")
        self.assertEqual(code, 1)
        self.assertIn("engine", err)

    def test_refuses_trees_that_the_launcher_would_refuse(self):
        cases = [
            ("link", lambda t: os.symlink("appTESSARO.exe", t / "link.exe"), "link"),
            ("case duplicate", lambda t: (t / "APPtessaro.EXE").write_bytes(b"x"), "letter case"),
            ("no program", lambda t: (t / "appTESSARO.exe").unlink(), "appTESSARO.exe"),
            ("device name", lambda t: (t / "aux.log").write_bytes(b"x"), "reserved"),
            ("trailing dot", lambda t: (t / "notes.").write_bytes(b"x"), "dot"),
            ("file is a folder", lambda t: (t / "Data").write_bytes(b"x"), "also the folder"),
        ]
        for name, damage, message in cases:
            with self.subTest(name):
                tree = self.tmp / ("tree-" + name.replace(" ", "-"))
                subprocess.run(["cp", "-a", str(self.tmp / "tree"), str(tree)], check=True)
                damage(tree)
                code, _, err = self.release(tree=tree.name, data="refused")
                self.assertEqual(code, 1)
                self.assertIn(message, err)
                self.assertFalse((self.tmp / "refused" / "releases" / self.RELEASE_ID).exists())

    def test_a_published_release_is_not_replaced_without_force(self):
        self.assertEqual(self.release()[0], 0)
        folder = self.tmp / "data" / "releases" / self.RELEASE_ID
        before = (folder / "manifest.json").read_bytes()
        self.write("tree/new.txt", b"new")
        self.assertEqual(self.release()[0], 1)
        self.assertEqual((folder / "manifest.json").read_bytes(), before)
        self.assertEqual(self.release("--force")[0], 0)
        self.assertNotEqual((folder / "manifest.json").read_bytes(), before)
        self.assertEqual([p.name for p in folder.parent.iterdir()], [self.RELEASE_ID])

    def test_overrides_change_only_the_signed_document(self):
        code, _, _ = self.release("--override", "testOnly=true", "--override",
                                  'compatibility.engine="x"', "--remove", "authenticodePolicy")
        self.assertEqual(code, 0)
        folder = self.tmp / "data" / "releases" / self.RELEASE_ID
        manifest = json.loads(open_envelope(folder / "manifest.json"))
        self.assertIs(manifest["testOnly"], True)
        self.assertEqual(manifest["compatibility"]["engine"], "x")
        self.assertNotIn("authenticodePolicy", manifest)
        with zipfile.ZipFile(folder / "artifact.zip") as archive:
            self.assertEqual(json.loads(archive.read("delivery-manifest.json"))["engine"],
                             "tessaro-desktop")


class Catalog(TempDirTest):
    IDS = {"old": "11111111-1111-4111-8111-111111111111", "new": "22222222-2222-4222-8222-222222222222",
           "snap": "33333333-3333-4333-8333-333333333333"}

    def setUp(self):
        super().setUp()
        self.write("tree/appTESSARO.exe", b"MZ")
        for name, channel, version in [("old", "stable", "1.9.0"), ("new", "stable", "1.10.0"),
                                       ("snap", "snapshot", "2.0.0-s1")]:
            code, _, _ = publish("release", "--data", self.tmp / "data", "--from", self.tmp / "tree",
                                 "--release-id", self.IDS[name], "--channel", channel,
                                 "--version", version, "--build-id", "b-" + name)
            self.assertEqual(code, 0)

    def catalog(self, channel, *extra):
        code, _, err = publish("catalog", "--data", self.tmp / "data", "--channel", channel, *extra)
        path = self.tmp / "data" / "catalogs" / f"{channel}.json"
        return code, err, (json.loads(open_envelope(path)) if code == 0 else None)

    def test_stable_catalog_lists_its_releases_newest_first(self):
        code, _, document = self.catalog("stable", "--recommended", self.IDS["old"])
        self.assertEqual(code, 0)
        self.assertEqual([e["releaseId"] for e in document["releases"]], [self.IDS["new"], self.IDS["old"]])
        for entry in document["releases"]:
            manifest = self.tmp / "data" / "releases" / entry["releaseId"] / "manifest.json"
            payload = json.loads(open_envelope(manifest))
            self.assertEqual(entry, {"releaseId": payload["releaseId"], "artifactId": payload["releaseId"],
                                     "manifestSha256": sha(manifest.read_bytes()),
                                     "version": payload["version"], "buildId": payload["buildId"]})
        issued = tessaro_publish.parse_utc_text(document["issuedAt"])
        self.assertEqual(tessaro_publish.parse_utc_text(document["expiresAt"]) - issued, 604800)
        for member, value in [("schemaVersion", 1), ("product", "tessaro"), ("platform", "win-x64"),
                              ("channel", "stable"), ("generation", 1), ("testOnly", False),
                              ("recommendedReleaseId", self.IDS["old"])]:
            self.assertEqual(document[member], value, member)

    def test_snapshot_catalog_lists_stable_releases_only_when_asked(self):
        self.assertEqual([e["releaseId"] for e in self.catalog("snapshot")[2]["releases"]],
                         [self.IDS["snap"]])
        self.assertEqual([e["releaseId"] for e in self.catalog("snapshot", "--include-stable")[2]["releases"]],
                         [self.IDS["snap"], self.IDS["new"], self.IDS["old"]])

    def test_generation_only_moves_forward(self):
        self.assertEqual(self.catalog("stable")[2]["generation"], 1)
        self.assertEqual(self.catalog("stable")[2]["generation"], 2)
        before = (self.tmp / "data" / "catalogs" / "stable.json").read_bytes()
        code, err, _ = self.catalog("stable", "--generation", "2")
        self.assertEqual(code, 1)
        self.assertIn("generation 2", err)
        self.assertEqual((self.tmp / "data" / "catalogs" / "stable.json").read_bytes(), before)
        self.assertEqual(self.catalog("stable", "--generation", "1", "--force")[2]["generation"], 1)

    def test_refuses_catalogs_the_launcher_would_refuse(self):
        cases = [
            (["--recommended", self.IDS["snap"]], "not listed"),
            (["--release", "44444444-4444-4444-8444-444444444444"], "no published release"),
            (["--valid-seconds", "604801"], "validity window"),
            (["--issued-at", "2026-02-30T00:00:00Z"], "does not exist"),
            (["--issued-at", "2026-01-01T00:00:00+00:00"], "not of the form"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                code, err, _ = self.catalog("stable", *options)
                self.assertEqual(code, 1)
                self.assertIn(message, err)
        self.assertFalse((self.tmp / "data" / "catalogs" / "stable.json").exists())


class Launcher(TempDirTest):
    def launcher(self, exe_bytes, *extra):
        self.write("TESSARO.exe", exe_bytes)
        return publish("launcher", "--data", self.tmp / "data", "--exe", self.tmp / "TESSARO.exe",
                       "--version", "1.0.2", "--build-id", "L-1.0.2", *extra)

    def test_launcher_release_describes_the_copied_executable(self):
        exe = b"MZ" + os.urandom(5000)
        code, release_id, _ = self.launcher(exe, "--authenticode-policy", "unsigned")
        self.assertEqual(code, 0)
        folder = self.tmp / "data" / "launcher"
        self.assertEqual((folder / "TESSARO-Setup.exe").read_bytes(), exe)
        document = json.loads(open_envelope(folder / "manifest.json"))
        self.assertEqual(document, {
            "schemaVersion": 1, "product": "tessaro", "kind": "bootstrapper", "platform": "win-x64",
            "channel": "stable", "releaseId": release_id, "buildId": "L-1.0.2", "version": "1.0.2",
            "authenticodePolicy": "unsigned", "testOnly": False,
            "artifact": {"sha256": sha(exe), "size": len(exe), "artifactId": release_id,
                         "unpackedSize": len(exe), "fileCount": 1},
            "files": [{"path": "TESSARO-Setup.exe", "sha256": sha(exe), "size": len(exe)}]})
        self.assertRegex(release_id, tessaro_publish.UUID_RE)

    def test_refuses_launchers_the_launcher_would_refuse(self):
        cases = [
            (b"x" * (10 * 1024 * 1024 + 1), [], "at most|1 to 10485760"),
            (b"", [], "1 to 10485760"),
            (b"MZ", ["--version", "1.0"], "major.minor.patch"),
            (b"MZ", ["--build-id", "a/b"], "build-id"),
        ]
        for exe, options, message in cases:
            with self.subTest(size=len(exe), options=options):
                code, _, err = self.launcher(exe, *options)
                self.assertEqual(code, 1)
                self.assertRegex(err, message)
                self.assertFalse((self.tmp / "data" / "launcher" / "manifest.json").exists())
                self.assertEqual([p.name for p in (self.tmp / "data" / "launcher").iterdir()], [])


class HostileArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._temp = tempfile.TemporaryDirectory()
        cls.out = Path(cls._temp.name)
        cls.index = hostile_zips.make(cls.out, large=True)

    @classmethod
    def tearDownClass(cls):
        cls._temp.cleanup()

    def test_index_names_every_case_with_its_files(self):
        self.assertEqual(json.loads((self.out / "index.json").read_bytes()), self.index)
        self.assertEqual([e["name"] for e in self.index], [c.name for c in hostile_zips.cases()])
        for entry in self.index:
            self.assertEqual(list(entry), ["name", "archive", "manifest", "expectedMessage"])
            self.assertTrue((self.out / entry["archive"]).is_file())
            self.assertTrue((self.out / entry["manifest"]).is_file())

    def test_manifests_are_valid_signed_descriptions_of_their_archives(self):
        for entry in self.index:
            with self.subTest(entry["name"]):
                manifest = json.loads(open_envelope(self.out / entry["manifest"]))
                archive = (self.out / entry["archive"]).read_bytes()
                self.assertEqual((manifest["artifact"]["sha256"], manifest["artifact"]["size"]),
                                 (sha(archive), len(archive)))
                self.assertEqual(manifest_problems(manifest), [])

    def test_each_archive_fails_extraction_with_its_expected_message(self):
        for entry in self.index:
            with self.subTest(entry["name"]):
                manifest = json.loads(open_envelope(self.out / entry["manifest"]))
                self.assertEqual(model_extract(self.out / entry["archive"], manifest),
                                 entry["expectedMessage"])

    def test_patched_defects_are_real(self):
        with zipfile.ZipFile(self.out / "encrypted.zip") as archive:
            self.assertEqual(archive.read("secret.txt", pwd=hostile_zips.PASSWORD), b"plain text\n")
            with self.assertRaisesRegex(RuntimeError, "encrypted"):
                archive.read("secret.txt")
        with zipfile.ZipFile(self.out / "crc-mismatch.zip") as archive:
            with self.assertRaisesRegex(zipfile.BadZipFile, "CRC"):
                archive.read("data.bin")
        with zipfile.ZipFile(self.out / "method-99.zip") as archive:
            self.assertEqual(archive.getinfo("packed.txt").compress_type, 99)
        with zipfile.ZipFile(self.out / "symbolic-link.zip") as archive:
            self.assertEqual(archive.getinfo("link").external_attr >> 16, 0o120777)

    def test_large_archives_use_zip64_for_more_than_65535_entries(self):
        for name in ("zip64-too-many-entries", "zip64-many-files"):
            with self.subTest(name):
                data = (self.out / f"{name}.zip").read_bytes()
                self.assertIn(b"PK\x06\x06", data[-200:])  # ZIP64 end of central directory
                self.assertEqual(len(hostile_zips.central_directory(data)), 70_000)


if __name__ == "__main__":
    unittest.main()
