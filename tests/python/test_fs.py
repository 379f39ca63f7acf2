"""ZOLKFileSystem: the record's directories, category paths, atomic writes and file operations."""
import contextlib
import ctypes
import errno
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import textwrap
import time
import traceback

import pytest

import zolk
from zolk import ZOLKFileSystem


@pytest.fixture
def proj(tmp_path):
    return tmp_path / "proj"


@pytest.fixture
def fs(proj):
    return ZOLKFileSystem(str(proj))


def test_record_creates_directories_only_when_asked(proj, fs):
    assert fs.get_project_root() == str(proj)
    assert not proj.exists()
    assert fs.get_app_dir() == str(proj / ".qrn") and (proj / ".qrn").is_dir()
    getters = {"logs": fs.get_logs_dir, "cache": fs.get_cache_dir, "tmp": fs.get_temp_dir,
               "reports": fs.get_reports_dir, "observability": fs.get_observability_dir}
    for name, getter in getters.items():
        assert getter() == str(proj / ".qrn" / name)
        assert (proj / ".qrn" / name).is_dir()
    assert ZOLKFileSystem("").get_project_root() == ""
    assert zolk.fs.ZOLKFileSystem is ZOLKFileSystem


def test_new_auto_root_uses_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert ZOLKFileSystem.new_auto_root_py().get_project_root() == str(tmp_path)


def test_category_paths(proj, fs, tmp_path):
    app = proj / ".qrn"
    assert fs.ensure_category_path("logs", "a/b.log") == str(app / "logs/a/b.log")
    assert (app / "logs/a").is_dir() and not (app / "logs/a/b.log").exists()
    assert fs.normalize_under_category("logs", "x/y/b.log") == str(app / "logs/b.log")
    assert not (app / "logs/x").exists()
    # Category names are exact; others fall back to the application directory.
    assert fs.ensure_category_path("Logs", "x") == str(app / "x")
    assert fs.ensure_category_path("other", "x") == str(app / "x")
    assert fs.normalize_under_category("cache", "..") == str(app / "cache") + os.sep
    outside = tmp_path / "elsewhere" / "f.txt"
    assert fs.ensure_category_path("reports", str(outside)) == str(outside)
    assert outside.parent.is_dir() and (app / "reports").is_dir()


def test_atomic_write_with_a_bare_name_leaves_only_the_target(tmp_path, monkeypatch, fs):
    monkeypatch.chdir(tmp_path)
    fs.atomic_write_text("out.txt", "first")
    fs.atomic_write_text("out.txt", "second ✓")
    assert os.listdir(tmp_path) == ["out.txt"]
    assert (tmp_path / "out.txt").read_text() == "second ✓"


def test_atomic_write_bytes_accepts_byte_sequences(tmp_path, fs):
    target = tmp_path / "deep" / "dir" / "b.bin"
    for data in (b"\x00\xff", bytearray(b"ab"), [0, 1, 255], (7,), []):
        fs.atomic_write_bytes(str(target), data)
        assert target.read_bytes() == bytes(data)
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        fs.atomic_write_bytes(str(target), "text")
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        fs.atomic_write_bytes(str(target), [1, "x"])
    for bad in ([256], [-1]):
        with pytest.raises(OverflowError):
            fs.atomic_write_bytes(str(target), bad)
    assert target.read_bytes() == b""


def test_atomic_write_fails_when_the_parent_is_a_file(tmp_path, fs):
    (tmp_path / "file").write_text("x")
    with pytest.raises(RuntimeError) as e:
        fs.atomic_write_text(str(tmp_path / "file" / "out.txt"), "data")
    assert str(e.value) == "Failed to write text: safe_mkdir failed: File exists (os error 17)"
    with pytest.raises(RuntimeError) as e:
        fs.atomic_write_bytes(str(tmp_path / "file" / "out.bin"), b"data")
    assert str(e.value) == "Failed to write bytes: safe_mkdir failed: File exists (os error 17)"


@pytest.mark.parametrize("method, content", [("atomic_write_text", "new"), ("atomic_write_bytes", b"new"),
                                             ("write_json", "{}")])
def test_an_atomic_write_keeps_who_may_read_the_file(tmp_path, fs, method, content):
    # The new content came in a file made 0666 less the umask: a private file became readable
    # by every user. A new file still takes the umask.
    private, fresh = tmp_path / "private.txt", tmp_path / "fresh.txt"
    private.write_text("old")
    private.chmod(0o600)
    old_umask = os.umask(0o022)
    try:
        for target in (private, fresh):
            getattr(fs, method)(str(target), content)
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(private.stat().st_mode) == 0o600
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o644
    assert private.read_text() == fresh.read_text()


def test_failed_rename_keeps_the_old_target(tmp_path, fs):
    target = tmp_path / "target"
    (target / "child").mkdir(parents=True)  # a non-empty directory cannot be replaced
    with pytest.raises(RuntimeError) as e:
        fs.atomic_write_text(str(target), "new")
    assert re.fullmatch(r"Failed to write text: atomic_write_text rename failed: .* \(os error \d+\)", str(e.value))
    assert (target / "child").is_dir()
    assert [p.name for p in tmp_path.iterdir()] == ["target"]  # the temporary file is removed



_ATOMIC_WRITES = [  # method, content, what the file then holds, the failure's prefix and operation
    ("atomic_write_text", "text ✓", b"text \xe2\x9c\x93", "Failed to write text: ", "atomic_write_text"),
    ("atomic_write_bytes", b"\x00bytes", b"\x00bytes", "Failed to write bytes: ", "atomic_write_bytes"),
    ("write_json", '{"b": [1], "a": null}', b'{\n  "a": null,\n  "b": [\n    1\n  ]\n}', "Failed to write JSON: ",
     "atomic_write_text"),
]

_each_atomic_write = pytest.mark.parametrize("method, content, written", [row[:3] for row in _ATOMIC_WRITES],
                                             ids=[row[0] for row in _ATOMIC_WRITES])


def _entries(root):
    """Every name below root with what it is: a link's text, a file's bytes, or the node's kind."""
    found = {}
    for p in root.rglob("*"):
        mode = os.lstat(p).st_mode
        found[str(p.relative_to(root))] = (os.readlink(p) if stat.S_ISLNK(mode) else
                                           p.read_bytes() if stat.S_ISREG(mode) else stat.S_IFMT(mode))
    return found


@_each_atomic_write
@pytest.mark.parametrize("links, file, old", [
    ({"link": "out.txt"}, "out.txt", b"old"),
    # A chain: each link's text is taken from its own directory; the last one is absolute.
    ({"link": "a/hop", "a/hop": "../b/end", "b/end": "{tmp}/c/out.txt"}, "c/out.txt", b"old"),
    # Dangling: the file it names is made, with its parent.
    ({"link": "new/dir/out.txt"}, "new/dir/out.txt", None),
    # As /dev/stdout with standard output a file: /proc/self/fd/N reads as that file's path.
    ({"stdout": "/proc/self/fd/{fd}"}, "out.txt", b"old"),
], ids=["to a file", "a chain", "dangling", "as /dev/stdout to a file"])
def test_an_atomic_write_through_links_replaces_the_file_and_keeps_the_links(tmp_path, fs, links, file, old,
                                                                               method, content, written):
    # The rename went over the link itself, which became a regular file, and the file it led
    # to kept its old content.
    if old is not None:
        (tmp_path / file).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / file).write_bytes(old)
    fd = os.open(tmp_path / file, os.O_RDONLY) if old is not None else -1
    try:
        texts = {name: to.format(tmp=tmp_path, fd=fd) for name, to in links.items()}
        for name, to in texts.items():
            (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / name).symlink_to(to)
        getattr(fs, method)(str(tmp_path / next(iter(links))), content)
        assert {k: v for k, v in _entries(tmp_path).items() if not (tmp_path / k).is_dir()} == {**texts, file: written}
    finally:
        if fd >= 0:
            os.close(fd)


@_each_atomic_write
@pytest.mark.parametrize("length", [240, 255])
def test_an_atomic_write_takes_a_name_as_long_as_a_name_may_be(tmp_path, fs, length, method, content, written):
    # The temporary file's name added about 38 bytes to the target's: past 217 bytes the write
    # failed, "open tmp failed: File name too long (os error 36)", where open() writes the file.
    target = tmp_path / ("✓" * ((length - 5) // 3) + "x" * ((length - 5) % 3) + ".data")
    assert len(os.fsencode(target.name)) == length
    for _ in ("new", "replaced"):
        getattr(fs, method)(str(target), content)
        assert os.listdir(tmp_path) == [target.name] and target.read_bytes() == written


def _device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # as /dev/null; never opened
    except PermissionError:
        pytest.skip("making a device node needs CAP_MKNOD")


def _socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))


def _pipe_by_proc_link(path, held):
    read_end, write_end = os.pipe()
    held += [read_end, write_end]
    path.symlink_to(f"/proc/self/fd/{write_end}")  # as /dev/stdout with standard output a pipe


def _deleted_file_by_proc_link(path, held):
    held.append(os.open(path.parent / "gone", os.O_WRONLY | os.O_CREAT))
    os.unlink(path.parent / "gone")
    path.symlink_to(f"/proc/self/fd/{held[-1]}")  # reads as ".../gone (deleted)"


@pytest.mark.parametrize("make, failure", [
    (lambda p, _: os.mkfifo(p), '{op} failed: "{path}" is not a regular file'),
    (lambda p, _: _device(p), '{op} failed: "{path}" is not a regular file'),
    (lambda p, _: _socket(p), '{op} failed: "{path}" is not a regular file'),
    (lambda p, _: p.mkdir(), "{op} rename failed: Is a directory (os error 21)"),
    (_pipe_by_proc_link, '{op} failed: "{path}" is not a regular file'),
    (_deleted_file_by_proc_link, '{op} failed: "{path}" leads to a file that has no name'),
    (lambda p, _: p.symlink_to(p.name), '{op} failed: "{path}": Too many levels of symbolic links (os error 40)'),
], ids=["FIFO", "device", "socket", "directory", "link to a pipe", "link to a deleted file", "link loop"])
def test_an_atomic_write_refuses_what_is_not_a_regular_file(tmp_path, fs, make, failure):
    # Renamed over, the node itself became a regular file: run as root, /dev/null or the
    # /dev/stdout link of the whole machine or container.
    target, held = tmp_path / "target", []
    try:
        make(target, held)
        before = _entries(tmp_path)
        for method, content, _, prefix, op in _ATOMIC_WRITES:
            with pytest.raises(RuntimeError) as e:
                getattr(fs, method)(str(target), content)
            assert str(e.value) == prefix + failure.format(op=op, path=target)
        assert _entries(tmp_path) == before  # untouched, and no temporary file was made
    finally:
        for fd in held:
            os.close(fd)


# Each atomic write to the path given, and a copy of the file named second to it, from a thread
# other than the main one: "{tid}" in the path is that thread's id.
_WRITE_TO_A_STREAM = textwrap.dedent("""
    import os, sys, threading
    import zolk

    def write_each_way():
        tid = threading.get_native_id()
        assert tid != os.getpid()
        fs = zolk.ZOLKFileSystem(".")
        writes = [(fs.atomic_write_text, "{}"), (fs.atomic_write_bytes, b"{}"), (fs.write_json, "{}"),
                  (lambda path, source: fs.copy_file(source, path), sys.argv[2])]
        for write, data in writes:
            try:
                write(sys.argv[1].format(tid=tid), data)
                print("written")
            except RuntimeError as e:
                print(e)
        print("after, in thread", tid, file=sys.stderr)

    writer = threading.Thread(target=write_each_way)
    writer.start()
    writer.join()
""")


@pytest.mark.parametrize("path, stream", [
    ("/dev/stdout", "standard output"), ("/proc/self/fd/1", "standard output"), ("{tmp}/link", "standard output"),
    ("/proc/thread-self/fd/1", "standard output"), ("/proc/{{tid}}/fd/1", "standard output"),
    ("/proc/{{tid}}/task/{{tid}}/fd/1", "standard output"),
    ("/dev/stderr", "standard error"), ("/dev/stdin", "standard input"),
])
def test_atomic_writes_and_copies_refuse_the_programs_own_streams(tmp_path, path, stream):
    # With standard output appended to a file, /dev/stdout led on to that file, which was
    # replaced: what it held was gone, and the program's later prints went to the replaced file,
    # which no longer had a name. So did /proc/<tid>/fd/1 and /proc/<tid>/task/<tid>/fd/1 of the
    # writing thread, which the kernel serves though it lists only the process.
    path = path.format(tmp=tmp_path)
    (tmp_path / "link").symlink_to("/dev/stdout")
    streams = [tmp_path / name for name in ("in.txt", "out.txt", "err.txt")]
    for file in streams:
        file.write_text("held before\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with open(streams[0]) as stdin, open(streams[1], "a") as stdout, open(streams[2], "a") as stderr:
        subprocess.run([sys.executable, "-c", _WRITE_TO_A_STREAM, path, streams[0]], stdin=stdin, stdout=stdout,
                       stderr=stderr, env=env, timeout=30, check=True)
    tid = re.fullmatch(r"held before\nafter, in thread (\d+)\n", streams[2].read_text()).group(1)
    operations = [(prefix, op) for _, _, _, prefix, op in _ATOMIC_WRITES] + [("Failed to copy file: ", "copy_file")]
    refusals = [f'{prefix}{op} failed: "{path.format(tid=tid)}" is the program\'s {stream}, not a file to replace\n'
                for prefix, op in operations]
    assert [file.read_text() for file in streams[:2]] == ["held before\n", "held before\n" + "".join(refusals)]


_NOBODY = pwd.getpwnam("nobody")
_needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give files to other users")


def _make_file(path, mode, owner, group):
    path.write_text("old")
    os.chown(path, owner, group)
    os.chmod(path, mode)  # after the owner: a change of owner clears the set-ID bits


def _kept(path):
    st = path.stat()
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


@_needs_root
@_each_atomic_write
def test_an_atomic_write_as_root_keeps_the_owner_and_group(tmp_path, fs, method, content, written):
    # The new content came in a file of root's: a service's private file became unreadable to
    # the service, a file shared with a group left that group.
    nobody, nogroup = _NOBODY.pw_uid, _NOBODY.pw_gid
    for name, kept in {"service.json": (0o600, nobody, nogroup), "shared.json": (0o640, 0, nogroup),
                       "set-id.json": (0o6750, nobody, nogroup)}.items():
        _make_file(tmp_path / name, *kept)
        getattr(fs, method)(str(tmp_path / name), content)
        assert (_kept(tmp_path / name), (tmp_path / name).read_bytes()) == (kept, written), name


def _start_as(uid, gid, work, groups=()):
    """Starts work() in a forked child with that user and group and only those other groups, and
    returns the child's pid. The child's exit code: 0 when work() returned, 1 when it raised
    PermissionError, 2 for any other exception."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups(list(groups))
            os.setgid(gid)
            os.setuid(uid)
            work()
        except BaseException as e:
            traceback.print_exc()
            os._exit(1 if isinstance(e, PermissionError) else 2)
        os._exit(0)
    return pid


def _in_a_child_as(uid, gid, work, groups=()):
    """Runs work() in a forked child with that user and group and only those other groups:
    whether it returned, False when it raised PermissionError."""
    code = os.waitstatus_to_exitcode(os.waitpid(_start_as(uid, gid, work, groups), 0)[1])
    assert code in (0, 1)
    return code == 0


def _in_a_child_as_nobody(work):
    assert _in_a_child_as(_NOBODY.pw_uid, _NOBODY.pw_gid, work)


@_needs_root
@_each_atomic_write
def test_a_writer_that_may_not_set_the_owner_still_writes(tmp_path, method, content, written):
    # Its own file keeps all; one of a group it is not in, or of another user, is rewritten as
    # a file of its own, but for a set-ID bit, which would make the program run as the writer,
    # not as the owner it was set for. Its group gets only what it got before (#70), as other
    # users: roots-group.txt gave nogroup's members (as others) nothing.
    nobody, nogroup = _NOBODY.pw_uid, _NOBODY.pw_gid
    cases = [  # name, mode, owner and group before, mode, owner and group after
        ("own.txt", 0o600, (nobody, nogroup), 0o600, (nobody, nogroup)),
        ("own-set-id.txt", 0o4750, (nobody, nogroup), 0o4750, (nobody, nogroup)),
        ("roots-group.txt", 0o640, (nobody, 0), 0o600, (nobody, nogroup)),
        ("roots.txt", 0o644, (0, 0), 0o644, (nobody, nogroup)),
        ("roots-set-id.txt", 0o4755, (0, 0), 0o755, (nobody, nogroup)),
    ]
    os.chown(tmp_path, nobody, nogroup)
    for name, mode, before, _, _ in cases:
        _make_file(tmp_path / name, mode, *before)
    cwd = os.getcwd()
    os.chdir(tmp_path)  # the child as nobody cannot walk root's private directories above it
    try:
        _in_a_child_as_nobody(lambda: [getattr(ZOLKFileSystem("."), method)(name, content) for name, *_ in cases])
    finally:
        os.chdir(cwd)
    for name, _, _, mode, after in cases:
        assert (_kept(tmp_path / name), (tmp_path / name).read_bytes()) == ((mode, *after), written), name


@_needs_root
def test_a_writer_in_a_user_namespace_still_writes_a_file_of_an_unmapped_owner(tmp_path):
    # Root of a namespace that maps only root sees nobody's file as owned by the overflow id,
    # which it cannot give (EINVAL): the file becomes root's, with its mode.
    target = tmp_path / "service.txt"
    _make_file(target, 0o600, _NOBODY.pw_uid, _NOBODY.pw_gid)
    in_a_namespace = ["unshare", "--user", "--map-root-user"]
    if shutil.which("unshare") is None or subprocess.run(in_a_namespace + ["true"], capture_output=True).returncode:
        pytest.skip("cannot make a user namespace here")
    script = f"import zolk; zolk.ZOLKFileSystem('.').atomic_write_text({str(target)!r}, 'new')"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(in_a_namespace + [sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (_kept(target), target.read_text()) == ((0o600, 0, 0), "new")


def _acl(*entries):
    """The bytes of an access or default ACL (system.posix_acl_*) of (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


_NO_ID = 0xFFFFFFFF
# user::rw- user:nobody:r-- group::--- mask::r-- other::---: the mode reads 0640 (its group bits
# are the mask), yet only nobody may read beside the owner, not the owning group.
_NOBODY_READS = _acl((0x01, 6, _NO_ID), (0x02, 4, _NOBODY.pw_uid), (0x04, 0, _NO_ID), (0x10, 4, _NO_ID),
                     (0x20, 0, _NO_ID))
_MEMBER = 54321  # a user of the files' group here, and of no other


@pytest.fixture
def acl_folder(tmp_path, monkeypatch):
    """tmp_path as the working directory, where other users may look up names, on a file system
    with ACLs and user attributes."""
    probe = tmp_path / "probe"
    probe.write_text("")
    try:
        os.setxattr(probe, "user.probe", b"")
        os.setxattr(probe, "system.posix_acl_access", _NOBODY_READS)
    except OSError as e:
        if e.errno != errno.ENOTSUP:
            raise
        pytest.skip(f"the file system of {tmp_path} holds no ACLs or user attributes")
    probe.unlink()
    tmp_path.chmod(0o711)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _grants(path):
    """The file's mode, owner and group, extended attributes, and who may read it, tried as
    each: nobody (whom the ACLs here name) and a member of its group."""
    read = lambda: open(path.name, "rb").close()
    return (_kept(path), {name: os.getxattr(path, name) for name in os.listxattr(path)},
            {"nobody": _in_a_child_as(_NOBODY.pw_uid, _NOBODY.pw_gid, read),
             "group member": _in_a_child_as(_MEMBER, path.stat().st_gid, read)})


_REWRITES = [row[:3] for row in _ATOMIC_WRITES] + [("copy_file", b"copied", b"copied")]


@_needs_root
@pytest.mark.parametrize("method, content, written", _REWRITES, ids=[row[0] for row in _REWRITES])
@pytest.mark.parametrize("acl, folder_default", [(_NOBODY_READS, None), (None, _NOBODY_READS)],
                         ids=["its ACL", "no ACL, in a folder with a default ACL"])
def test_a_rewritten_file_keeps_its_acl_and_attributes(acl_folder, fs, acl, folder_default, method, content,
                                                       written):
    # The new content came in a file with only the old mode: the owning group read what the ACL
    # had kept from it, nobody lost what it granted, and the user.* attributes were gone. In a
    # folder with a default ACL, the new file took that ACL, which the old one did not have.
    target = acl_folder / "shared.json"
    _make_file(target, 0o640, 0, 0)
    os.setxattr(target, "user.origin", b"kept")
    if acl:
        os.setxattr(target, "system.posix_acl_access", acl)
    if folder_default:
        os.setxattr(acl_folder, "system.posix_acl_default", folder_default)
    before = _grants(target)
    assert before[2] == {"nobody": bool(acl), "group member": not acl}
    if method == "copy_file":
        (acl_folder / "source").write_bytes(content)
        fs.copy_file(str(acl_folder / "source"), str(target))
    else:
        getattr(fs, method)(str(target), content)
    assert (_grants(target), target.read_bytes()) == (before, written)


# user::rw- user:nobody:rw- group::--- mask::rw- other::---: the mode reads 0660, yet the owning
# group may neither read nor write.
_GROUP_REFUSED = _acl((0x01, 6, _NO_ID), (0x02, 6, _NOBODY.pw_uid), (0x04, 0, _NO_ID), (0x10, 6, _NO_ID),
                      (0x20, 0, _NO_ID))
_RACED_WRITES = 3000
_CLONE_NEWNS = 0x00020000
_IN_CREATE = 0x100
# What makes a fresh file system of each kind at {mnt}/fs, in the tmpfs at {mnt}: the ext4 one on
# a loop image in that tmpfs, where its flushes cost nothing.
_MAKE_FILE_SYSTEM = {
    "tmpfs": ["mkdir {mnt}/fs"],
    "ext4": ["mkfs.ext4 -q {mnt}/image 64M", "mkdir {mnt}/fs", "mount -o loop {mnt}/image {mnt}/fs"],
}


def _in_a_mount_namespace(mnt, file_system, work):
    """work(folder) run in a forked child with a mount namespace of its own, `folder` on a fresh
    file system of that kind, gone with the child; what it returned (a JSON value) comes back.
    Skips the test where such a file system cannot be made, or holds no ACLs."""
    mnt.mkdir()
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            os.close(reader)
            try:
                made = ctypes.CDLL(None, use_errno=True).unshare(_CLONE_NEWNS) == 0 and all(
                    subprocess.run(command.format(mnt=mnt).split(), capture_output=True).returncode == 0
                    for command in ["mount --make-rprivate /", "mount -t tmpfs -o size=128m zolk {mnt}",
                                    *_MAKE_FILE_SYSTEM[file_system]])
            except OSError:  # a command missing
                made = False
            try:
                result = work(mnt / "fs") if made else "cannot"
            except OSError as e:
                if e.errno != errno.ENOTSUP:
                    raise
                result = "cannot"
            os.write(writer, json.dumps(result).encode())
            code = 0
        except BaseException:
            traceback.print_exc()
        os._exit(code)
    os.close(writer)
    with os.fdopen(reader, "rb") as results:
        result = results.read()
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    if json.loads(result) == "cannot":
        pytest.skip(f"cannot make a {file_system} with ACLs in a mount namespace of its own here")
    return json.loads(result)


def _created_names(events):
    """The names in a read of inotify events (struct inotify_event: wd, mask, cookie, len, name)."""
    names, at = [], 0
    while at < len(events):
        size = struct.unpack_from("iIII", events, at)[3]
        names.append(events[at + 16:at + 16 + size].rstrip(b"\0"))
        at += 16 + size
    return names


def _watch_the_working_directory():
    """An inotify descriptor that reports each name made in the working directory (_created_names)."""
    libc = ctypes.CDLL(None, use_errno=True)
    watch = libc.inotify_init1(os.O_CLOEXEC)
    if watch < 0 or libc.inotify_add_watch(watch, b".", _IN_CREATE) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    return watch


def _open_while_there(name):
    """A descriptor of the file `name`, to read and write or to read, tried until the file opens
    or is gone (None)."""
    while True:
        for flags in (os.O_RDWR, os.O_RDONLY):
            try:
                return os.open(name, flags)
            except PermissionError:
                pass
            except FileNotFoundError:
                return None


def _open_temporary_files(report):
    """Watches the working directory and opens each temporary file that appears there, if it can
    before the file goes, and keeps it open; once a file named "stop" appears, writes through
    every descriptor it holds that may, and tells `report` (a pipe) how many files it opened.
    Tells it "watching" first."""
    watch = _watch_the_working_directory()
    os.write(report, b"watching\n")
    held = []
    while True:
        for name in _created_names(os.read(watch, 65536)):
            if name == b"stop":
                for fd in held:
                    try:
                        os.pwrite(fd, b"intruder", 0)
                    except OSError:  # open to read only
                        pass
                os.write(report, f"{len(held)}\n".encode())
                return
            fd = _open_while_there(name) if name.startswith(b".tmp_") else None
            if fd is not None:
                held.append(fd)


def _race_the_atomic_writes(folder, mode, group, acl, folder_default, racer):
    """_RACED_WRITES atomic writes by root, each of a file of its own (that mode, root's, of that
    group, with that ACL) in `folder` (with that default ACL), the three kinds in turn, while
    `racer` (a user and a group) opens their temporary files where it can: how many it opened,
    and how many files do not hold what was written once it wrote through what it opened."""
    folder.chmod(0o755)
    os.chdir(folder)
    targets = [folder / f"{i}.data" for i in range(_RACED_WRITES)]
    for target in targets:
        _make_file(target, mode, 0, group)
        if acl:
            os.setxattr(target, "system.posix_acl_access", acl)
    if folder_default:  # after the files, which do not have it
        os.setxattr(folder, "system.posix_acl_default", folder_default)
    reader, writer = os.pipe()
    racing = _start_as(*racer, lambda: _open_temporary_files(writer))
    os.close(writer)
    with os.fdopen(reader) as report:
        try:
            assert report.readline() == "watching\n"
            fs = ZOLKFileSystem(".")
            for i, target in enumerate(targets):
                method, content, *_ = _ATOMIC_WRITES[i % len(_ATOMIC_WRITES)]
                getattr(fs, method)(target.name, content)
        finally:
            (folder / "stop").write_text("")
        opened = int(report.readline())
    assert os.waitstatus_to_exitcode(os.waitpid(racing, 0)[1]) == 0
    altered = sum(target.read_bytes() != _ATOMIC_WRITES[i % len(_ATOMIC_WRITES)][2] for i, target in enumerate(targets))
    return {"opened": opened, "altered": altered}


@_needs_root
@pytest.mark.parametrize("file_system", ["tmpfs", "ext4"])
@pytest.mark.parametrize("mode, group, acl, folder_default, racer", [
    (0o660, _NOBODY.pw_gid, _GROUP_REFUSED, None, (_MEMBER, _NOBODY.pw_gid)),
    (0o640, 0, None, _NOBODY_READS, (_NOBODY.pw_uid, _NOBODY.pw_gid)),
], ids=["a member of the group its ACL refuses", "a user its folder's default ACL names"])
def test_no_user_the_old_file_refused_opens_the_temporary_file(tmp_path, file_system, mode, group, acl,
                                                               folder_default, racer):
    # Given the old file's mode before its ACL, the temporary file was open for a moment to the
    # owning group, which the ACL refused; given it before the default ACL it took from its folder
    # was taken away, to the users that ACL named. A racer watching the folder opened up to
    # hundreds of 3000 and read the new content, and a descriptor so opened kept its access:
    # written, it wrote into the live file.
    race = lambda folder: _race_the_atomic_writes(folder, mode, group, acl, folder_default, racer)
    assert _in_a_mount_namespace(tmp_path / "mnt", file_system, race) == {"opened": 0, "altered": 0}


_WRITE_EACH_WAY = textwrap.dedent("""
    import sys
    import zolk
    fs = zolk.ZOLKFileSystem(".")
    fs.atomic_write_text(sys.argv[1], "new")
    fs.atomic_write_bytes(sys.argv[2], b"new")
    fs.write_json(sys.argv[3], "{}")
""")


@_needs_root
def test_a_rewritten_file_that_cannot_have_its_acl_grants_no_more_than_it_did(acl_folder):
    # Root of a user namespace that maps only root may not give an ACL that names nobody (EINVAL):
    # the new file had the old mode alone, whose group bits were the ACL's mask, and the owning
    # group, to which the ACL gave nothing, could read it.
    targets = [acl_folder / name for name in ("text.txt", "bytes.bin", "data.json")]
    for target in targets:
        _make_file(target, 0o640, 0, 0)
        os.setxattr(target, "user.origin", b"kept")
        os.setxattr(target, "system.posix_acl_access", _NOBODY_READS)
    in_a_namespace = ["unshare", "--user", "--map-root-user"]
    if shutil.which("unshare") is None or subprocess.run(in_a_namespace + ["true"], capture_output=True).returncode:
        pytest.skip("cannot make a user namespace here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(in_a_namespace + [sys.executable, "-c", _WRITE_EACH_WAY, *map(str, targets)], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    for target in targets:
        assert _grants(target) == ((0o600, 0, 0), {"user.origin": b"kept"}, {"nobody": False, "group member": False})


_OWNER = _SHARED = 54330  # a service's user, and the group it shares its files with
_WRITER = _WRITERS_GROUP = 54331  # another user, in _SHARED where a case says so
# Users tried on each file: one of the writer's group, one of the file's group, one of neither.
_PROBES = {"writer's group": (54332, _WRITERS_GROUP), "file's group": (54333, _SHARED), "others": (54334, 54334)}
# user::rw- group::rw- group:<the writer's group>:--- mask::rw- other::r--: the writer's group
# refused by name, where others may read.
_WRITERS_GROUP_REFUSED = _acl((0x01, 6, _NO_ID), (0x04, 6, _NO_ID), (0x08, 0, _WRITERS_GROUP), (0x10, 6, _NO_ID),
                              (0x20, 4, _NO_ID))


def _who_may(path):
    """Which of _PROBES may open the file in the working directory to read, and to write."""
    flags = {"read": os.O_RDONLY, "write": os.O_WRONLY}
    return {(who, how) for who, ids in _PROBES.items() for how, flag in flags.items()
            if _in_a_child_as(*ids, lambda: os.close(os.open(path.name, flag)))}


def _give_acl_or_skip(path, acl):
    """Sets the access ACL `acl` (the bytes of system.posix_acl_access) on `path`, or skips the
    test where its file system holds no ACLs."""
    try:
        os.setxattr(path, "system.posix_acl_access", acl)
    except OSError as e:
        if e.errno != errno.ENOTSUP:
            raise
        pytest.skip(f"the file system of {path.parent} holds no ACLs")


@_needs_root
@pytest.mark.parametrize("writer, before, acl, after", [
    ((_WRITER, _WRITERS_GROUP, [_SHARED]), (0o660, _OWNER, _SHARED), None, (0o660, _WRITER, _SHARED)),
    ((_OWNER, _WRITERS_GROUP, []), (0o640, _OWNER, _SHARED), None, (0o600, _OWNER, _WRITERS_GROUP)),
    ((_WRITER, _WRITERS_GROUP, []), (0o664, _OWNER, _SHARED), None, (0o644, _WRITER, _WRITERS_GROUP)),
    ((_WRITER, _WRITERS_GROUP, []), (0o664, _OWNER, _SHARED), _WRITERS_GROUP_REFUSED,
     (0o660, _WRITER, _WRITERS_GROUP)),
], ids=["a member of the file's group", "its owner, not in its group", "neither: the group's bits narrowed",
        "neither: an ACL that refused the writer's group"])
def test_a_rewrite_keeps_the_group_or_grants_the_writers_group_no_more(tmp_path, monkeypatch, writer, before, acl,
                                                                        after):
    # A writer that may not give the file its owner gave it neither owner nor group (#70): a
    # member of the file's group handed it to its own group, whose members the file had refused,
    # and so did an owner rewriting its file of a group it is not in. The writer may give the
    # file any group it is in; where it is in none, its own group gets no more than it had as
    # others (or as named by the ACL), nor do the old group's members, who are others now.
    tmp_path.chmod(0o777)
    monkeypatch.chdir(tmp_path)  # the users here cannot walk root's private directories above it
    target = tmp_path / "shared.txt"
    _make_file(target, *before)
    if acl:
        _give_acl_or_skip(target, acl)
    allowed = _who_may(target)
    assert _in_a_child_as(*writer[:2], lambda: ZOLKFileSystem(".").atomic_write_text(target.name, "new"), writer[2])
    assert (_kept(target), target.read_text()) == (after, "new")
    assert _who_may(target) <= allowed


_PLANTED = "is a link in a sticky world-writable folder owned by another user; not followed"
_PLANTED_FILE = "is a file in a sticky world-writable folder owned by another user; not replaced"


@_needs_root
@pytest.mark.parametrize("folders, links, refused", [
    # folder: mode and owner; link: owner and text ("{root}": root's file elsewhere); the link refused
    ({"tmp": (0o1777, 0)}, {"tmp/link": ("nobody", "{root}")}, "tmp/link"),
    ({"tmp": (0o1777, 0), "tmp2": (0o1777, 0)}, {"tmp/link": (0, "{tmp}/tmp2/hop"), "tmp2/hop": ("nobody", "{root}")},
     "tmp2/hop"),
    ({"tmp": (0o1777, 0)}, {"tmp/link": ("nobody", "../new/file")}, "tmp/link"),
    ({"tmp": (0o1777, 0)}, {"tmp/link": (0, "{root}")}, None),
    ({"tmp": (0o1777, "nobody")}, {"tmp/link": ("nobody", "{root}")}, None),
    ({"tmp": (0o0777, 0)}, {"tmp/link": ("nobody", "{root}")}, None),
], ids=["another user's", "another user's further along a chain", "another user's dangling", "the writer's own",
        "the folder owner's", "in a folder that is not sticky"])
def test_an_atomic_write_follows_no_link_another_user_planted_in_a_sticky_folder(tmp_path, fs, folders, links,
                                                                                 refused):
    # Followed by hand, a link that nobody planted in /tmp led root's write to a file of root's
    # elsewhere, which was replaced (#63).
    owner = {0: 0, "nobody": _NOBODY.pw_uid}
    root_file = tmp_path / "root" / "file"
    root_file.parent.mkdir()
    root_file.write_bytes(b"root's")
    for name, (mode, by) in folders.items():
        (tmp_path / name).mkdir()
        os.chown(tmp_path / name, owner[by], owner[by])
        os.chmod(tmp_path / name, mode)
    for name, (by, to) in links.items():
        (tmp_path / name).symlink_to(to.format(root=root_file, tmp=tmp_path))
        os.lchown(tmp_path / name, owner[by], owner[by])
    for method, content, written, prefix, op in _ATOMIC_WRITES:
        before = _entries(tmp_path)
        if refused:
            with pytest.raises(RuntimeError) as e:
                getattr(fs, method)(str(tmp_path / next(iter(links))), content)
            assert str(e.value) == f'{prefix}{op} failed: "{tmp_path / refused}" {_PLANTED}'
            assert _entries(tmp_path) == before  # nothing made nor replaced, no temporary file left
        else:
            getattr(fs, method)(str(tmp_path / next(iter(links))), content)
            assert _entries(tmp_path) == {**before, "root/file": written}


@_needs_root
@pytest.mark.parametrize("folder, file, link, refused", [
    # folder: mode and owner; file: its owner; link: whether the write goes through a link of the writer's
    ((0o1777, 0), "nobody", False, True),
    ((0o1777, 0), "nobody", True, True),
    ((0o1777, 0), 0, False, False),
    ((0o1777, "nobody"), "nobody", False, False),
    ((0o0777, 0), "nobody", False, False),
], ids=["another user's", "another user's through the writer's link", "the writer's own", "the folder owner's",
        "in a folder that is not sticky"])
def test_an_atomic_write_replaces_no_file_another_user_planted_in_a_sticky_folder(tmp_path, fs, folder, file, link,
                                                                                 refused):
    # Made first by nobody in /tmp, the service's state file was replaced by root's write and
    # stayed nobody's (0644, 65534:65534): nobody read what root wrote. The kernel's
    # fs.protected_regular refuses root's open(O_CREAT) of such a file, not a rename over it.
    owner = {0: 0, "nobody": _NOBODY.pw_uid}
    (mode, by), shared = folder, tmp_path / "tmp"
    shared.mkdir()
    os.chown(shared, owner[by], owner[by])
    os.chmod(shared, mode)
    target = shared / "service-state.json"
    _make_file(target, 0o644, owner[file], owner[file])
    if link:
        (tmp_path / "link").symlink_to(target)
    for method, content, written, prefix, op in _ATOMIC_WRITES:
        before = (_entries(tmp_path), _kept(target))
        if refused:
            with pytest.raises(RuntimeError) as e:
                getattr(fs, method)(str(tmp_path / "link" if link else target), content)
            assert str(e.value) == f'{prefix}{op} failed: "{target}" {_PLANTED_FILE}'
            assert (_entries(tmp_path), _kept(target)) == before  # nothing made nor replaced
        else:
            getattr(fs, method)(str(target), content)
            assert (_entries(tmp_path), _kept(target)) == ({**before[0], "tmp/service-state.json": written}, before[1])


_PLANTED_CONTENT = b"planted while the write ran\n"


def _plant_when_a_temporary_file_appears(name, report):
    """Watches the working directory and, the moment a temporary file appears there, makes the
    file `name` (0600, exclusively) and writes _PLANTED_CONTENT into it. Tells `report` (a pipe)
    "watching" first, then "planted", "too late" when `name` was there by then, or "stopped" when
    a file named "stop" appeared first."""
    watch = _watch_the_working_directory()
    os.write(report, b"watching\n")
    while True:
        for created in _created_names(os.read(watch, 65536)):
            if created == b"stop":
                os.write(report, b"stopped\n")
                return
            if created.startswith(b".tmp_"):
                try:
                    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                except FileExistsError:
                    os.write(report, b"too late\n")
                    return
                os.write(fd, _PLANTED_CONTENT)
                os.close(fd)
                os.write(report, b"planted\n")
                return


@_needs_root
@pytest.mark.parametrize("racer, refused", [((_NOBODY.pw_uid, _NOBODY.pw_gid), True), ((0, 0), False)],
                         ids=["another user's", "the writer's own"])
def test_a_file_made_at_the_target_while_the_write_runs_is_judged_as_one_made_before(tmp_path, monkeypatch, racer,
                                                                                   refused):
    # No file was there when the write looked, and the rename replaced whatever was there by then:
    # a file nobody made in a sticky folder while root's temporary file was written was replaced,
    # and the write succeeded; the writer's own lost its mode. 32 MiB give the racer the time to
    # make it before the rename; where it was too late, its exclusive create fails instead.
    shared = tmp_path / "tmp"
    shared.mkdir()
    shared.chmod(0o1777)
    monkeypatch.chdir(shared)  # the racer as nobody cannot walk root's private folders above it
    content = b"w" * (32 << 20)
    fs = ZOLKFileSystem(".")
    for run in range(4):
        target = shared / f"state-{run}.json"
        reader, writer = os.pipe()
        racing = _start_as(*racer, lambda: _plant_when_a_temporary_file_appears(target.name, writer))
        os.close(writer)
        with os.fdopen(reader) as report:
            assert report.readline() == "watching\n"
            try:
                fs.atomic_write_bytes(target.name, content)
                failure = None
            except RuntimeError as e:
                failure = str(e)
            finally:
                (shared / "stop").touch()  # ends a racer that saw no temporary file
            outcome = report.readline()
        assert os.waitstatus_to_exitcode(os.waitpid(racing, 0)[1]) == 0
        (shared / "stop").unlink()
        assert outcome in ("planted\n", "too late\n")
        st = target.stat()
        if outcome == "planted\n" and refused:
            assert failure == f'Failed to write bytes: atomic_write_bytes failed: "{target.name}" {_PLANTED_FILE}'
            assert (st.st_uid, target.read_bytes()) == (racer[0], _PLANTED_CONTENT)
        else:
            assert (failure, st.st_uid, target.read_bytes() == content) == (None, 0, True)
            if outcome == "planted\n":
                assert stat.S_IMODE(st.st_mode) == 0o600  # the racer's file's, kept
        assert [name for name in os.listdir(shared) if name.startswith(".tmp_")] == []


_RACING_WRITER = textwrap.dedent("""
    import sys
    import zolk
    target, tag, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    fs, failures = zolk.ZOLKFileSystem("."), []
    for i in range(count):
        try:
            fs.atomic_write_text(target, f"{tag}{i:04d}" + tag * (2000 + i % 7 * 1000))
        except RuntimeError as e:
            failures.append(str(e))
    print(len(failures), failures[:1])
""")


def test_processes_racing_on_one_target_never_tear_it(tmp_path):
    # Each content names its writer and round and is that writer's letter repeated after it:
    # a torn, empty or mixed read cannot match.
    whole = re.compile(r"([ab])\d{4}(\1{2000}(?:\1{1000}){0,6})")
    target = tmp_path / "shared.txt"
    target.write_text("a0000" + "a" * 2000)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    writers = [subprocess.Popen([sys.executable, "-c", _RACING_WRITER, str(target), tag, "300"], env=env,
                                stdout=subprocess.PIPE, text=True) for tag in "ab"]
    bad = []
    while any(w.poll() is None for w in writers):
        text = target.read_text()
        if not whole.fullmatch(text):
            bad.append(text[:12] + f"... ({len(text)} chars)")
    outputs = [w.communicate(timeout=30)[0].strip() for w in writers]
    assert bad == [] and outputs == ["0 []", "0 []"]
    assert [p.name for p in tmp_path.iterdir()] == ["shared.txt"]


_REMOVE_IN_A_LOOP = textwrap.dedent("""
    import os, sys
    while True:
        try:
            os.unlink(sys.argv[1])
        except FileNotFoundError:
            pass
""")


def test_a_target_removed_while_the_write_looks_at_it_is_written_anew(tmp_path, fs):
    # Removed between the write's looks at it, the target failed "... leads to a file that has
    # no name", the text for a deleted file's link of /proc, or "... No such file or directory"
    # (#70): about 1 write in 60 here. A write now lands, or says the target was removed.
    target = tmp_path / "state.json"
    remover = subprocess.Popen([sys.executable, "-c", _REMOVE_IN_A_LOOP, str(target)])
    failures = set()
    try:
        for i in range(3000):
            method, content, _, prefix, op = _ATOMIC_WRITES[i % len(_ATOMIC_WRITES)]
            try:
                getattr(fs, method)(str(target), content)
            except RuntimeError as e:
                failures.add(str(e).replace(prefix + op, "{write}"))
    finally:
        remover.kill()
        remover.wait()
    assert failures <= {f'{{write}} failed: "{target}" was removed while the write looked at it'}
    assert set(os.listdir(tmp_path)) <= {target.name}  # no temporary file left


# Three daemon threads write while the main thread leaves, each writing one file of the folder
# sys.argv[1] through sys.argv[2] ("atomic_write_text" or "os.replace") and another through
# os.replace, in turn.
_WRITERS_AT_EXIT = textwrap.dedent("""
    import os, sys, threading, time, zolk
    folder, how = sys.argv[1:]
    fs = zolk.ZOLKFileSystem(folder)
    def replace(path):
        with open(path + ".new", "w") as f:
            f.write("text")
        os.replace(path + ".new", path)
    write = replace if how == "os.replace" else lambda path: fs.atomic_write_text(path, "text")
    def writes(n):
        while True:
            write(os.path.join(folder, f"{n}.a"))
            replace(os.path.join(folder, f"{n}.b"))
    for n in range(3):
        threading.Thread(target=writes, args=(n,), daemon=True).start()
    time.sleep(0.05)
    sys.exit(0)
""")


def test_daemon_threads_writing_atomically_leave_the_exit_as_clean_as_os_replace(tmp_path):
    # A temporary name's random part came from OpenSSL, whose per-thread state each writing thread
    # then carried into the exit: a daemon thread ended there freed it while the main thread ran
    # OpenSSL's clean-up (SIGSEGV, or SIGABRT on a double free). CPython 3.10 has a race of its own
    # at exit, which a daemon thread that keeps the interpreter's lock busy dies of in about one
    # exit in twenty here, a loop of len() calls as much as one of writes; half of each round in
    # os.replace, out of that lock, keeps it out of both counts. The same threads writing both
    # files through os.replace, run in the same batches, are the baseline.
    deaths = {"atomic_write_text": [], "os.replace": []}
    for batch in range(38):  # four exits of each kind in a batch
        folders = [(how, tmp_path / f"{batch}-{i}-{how}") for i in range(4) for how in deaths]
        for _, folder in folders:
            folder.mkdir()
        apps = [(how, subprocess.Popen([sys.executable, "-c", _WRITERS_AT_EXIT, str(folder), how],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)) for how, folder in folders]
        try:
            for how, app in apps:
                code = app.wait(timeout=30)  # an exit that hangs fails the test here
                if code != 0:
                    deaths[how].append(code)
        finally:
            for _, app in apps:
                app.kill()
                app.wait()
    assert -signal.SIGABRT not in deaths["atomic_write_text"], deaths
    assert len(deaths["atomic_write_text"]) <= len(deaths["os.replace"]) + 3, deaths


_WRITE_UNDER_SIZE_LIMIT = textwrap.dedent("""
    import os, resource, signal, sys
    import zolk
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    target, method = sys.argv[1:]
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
    try:
        getattr(zolk.ZOLKFileSystem("."), method)(target, "x" * 1000)
    except RuntimeError as e:
        print(e)
""")


@pytest.mark.parametrize("method, failure", [
    ("atomic_write_text", "Failed to write text: atomic_write_text write failed: File too large (os error 27)"),
    ("append_text", "Failed to append text: append_text write failed: File too large (os error 27)"),
])
def test_write_failure_midway_leaves_the_old_content(tmp_path, method, failure):
    target = tmp_path / "settings.json"
    target.write_text("old content")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _WRITE_UNDER_SIZE_LIMIT, str(target), method], env=env,
                         capture_output=True, text=True, check=True).stdout.strip()
    assert out == failure
    assert target.read_text() == "old content"  # an append's part is cut off again
    assert list(tmp_path.iterdir()) == [target]  # an atomic write's part went with its temporary file


def test_an_append_through_a_link_is_never_cut_back(tmp_path):
    # The file a link leads to is not named here, and may be another writer's with an offset of
    # its own (standard output redirected to a file, as /dev/stdout): cut back, that writer's next
    # write would leave a hole. The append keeps what the file took (#54).
    target, link = tmp_path / "out.txt", tmp_path / "link"
    target.write_text("old content")
    link.symlink_to(target)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _WRITE_UNDER_SIZE_LIMIT, str(link), "append_text"], env=env,
                         capture_output=True, text=True, check=True).stdout.strip()
    assert out == "Failed to append text: append_text write failed: File too large (os error 27)"
    assert target.read_text() == "old content" + "x" * (64 - len("old content"))
    assert link.is_symlink() and sorted(p.name for p in tmp_path.iterdir()) == ["link", "out.txt"]


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_data_reaches_the_disk_before_the_rename(tmp_path):
    target = tmp_path / "t.txt"
    script = f"import zolk; zolk.ZOLKFileSystem('.').atomic_write_text({str(target)!r}, 'payload')"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    trace = subprocess.run(["strace", "-f", "-e", "trace=openat,write,fsync,fdatasync,close,rename,renameat,renameat2",
                            sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True).stderr
    lines = trace[trace.index(".tmp_"):].splitlines()
    fd = re.search(r"= (\d+)$", lines[0]).group(1)
    steps = [l for l in lines if re.match(rf"(write|fsync|close)\({fd}[,)]", l) or l.startswith("rename")]
    calls = [s.split("(")[0] for s in steps[:4]]
    assert calls[:3] == ["write", "fsync", "close"] and calls[3].startswith("rename")
    assert str(target) in steps[3]
    assert target.read_text() == "payload"


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("acl, attributes", [(None, ["fremovexattr"]), (_NOBODY_READS, ["fsetxattr", "fsetxattr"])],
                         ids=["a private file", "a file with an ACL"])
def test_the_new_content_of_a_file_is_never_open_to_more_users_than_the_old(tmp_path, acl, attributes):
    # Made 0666 less the umask and given the replaced file's mode only after, the temporary file
    # of a private file was open to every user for a moment: a reader of another user that
    # opened it then read the new content when it came. Given the mode before the ACL, it was
    # open to the owning group that the ACL refused.
    target = tmp_path / "private.txt"
    target.write_text("old")
    target.chmod(0o600)
    if acl:
        _give_acl_or_skip(target, acl)
    script = f"import zolk; zolk.ZOLKFileSystem('.').atomic_write_text({str(target)!r}, 'secret')"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    trace = subprocess.run(["strace", "-f", "-e", "trace=openat,fchown,fchmod,write,fsetxattr,fremovexattr",
                            sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True).stderr
    lines = trace[trace.index(".tmp_"):].splitlines()
    fd = re.search(r"= (\d+)$", lines[0]).group(1)
    assert re.search(r", 0600\) = \d+$", lines[0]), lines[0]
    steps = [l.split("(")[0] for l in lines if re.match(rf"(fchown|fchmod|write|fsetxattr|fremovexattr)\({fd},", l)]
    # Its writer's alone while written; then its owner, which clears the set-ID bits, its ACL
    # (first granting the owner alone, then the old one's grants; or none: not the one its folder
    # may have given it), and its mode last, which widens it (a write after them would clear a
    # set-user-ID bit again for a writer that is not root).
    assert steps == ["write", "fchown", *attributes, "fchmod"]
    assert target.read_text() == "secret"


def test_files_and_directories_follow_the_umask(tmp_path, fs):
    old = os.umask(0o027)
    try:
        fs.atomic_write_text(str(tmp_path / "a" / "b" / "f.txt"), "x")
        fs.append_text(str(tmp_path / "c" / "log.txt"), "x")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "a" / "b").stat().st_mode) == 0o750
    assert stat.S_IMODE((tmp_path / "a" / "b" / "f.txt").stat().st_mode) == 0o640
    assert stat.S_IMODE((tmp_path / "c" / "log.txt").stat().st_mode) == 0o640


def test_read_and_append_text(tmp_path, fs):
    p = tmp_path / "logs" / "app.log"
    fs.append_text(str(p), "one")
    fs.append_text(str(p), "two\n")
    assert fs.read_text(str(p)) == "onetwo\n"
    with pytest.raises(RuntimeError) as e:
        fs.read_text(str(tmp_path / "missing"))
    assert str(e.value) == "Failed to read text: read_text open failed: No such file or directory (os error 2)"
    (tmp_path / "bad").write_bytes(b"\xff\xfe")
    with pytest.raises(RuntimeError) as e:
        fs.read_text(str(tmp_path / "bad"))
    assert str(e.value).startswith("Failed to read text: read_text read failed: ")
    with pytest.raises(RuntimeError) as e:
        fs.append_text(str(tmp_path), "x")
    assert str(e.value) == "Failed to append text: append_text open failed: Is a directory (os error 21)"


_HOLD_LOCK = """import fcntl, select, sys
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
select.select([sys.stdin], [], [], 15)  # until the test closes stdin, or 15 s have passed
"""


@pytest.fixture
def held_file(tmp_path):
    """A file holding "kept\\n" whose lock another process holds for the test."""
    path = tmp_path / "held.log"
    path.write_text("kept\n")
    holder = subprocess.Popen([sys.executable, "-c", _HOLD_LOCK, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    yield path
    holder.stdin.close()
    holder.wait(timeout=10)


def test_append_gives_up_on_a_lock_held_past_its_limit(held_file, fs):
    start = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        fs.append_text(str(held_file), "lost\n")
    assert 3 <= time.monotonic() - start < 5
    assert str(e.value) == (f'Failed to append text: append_text lock failed: "{held_file}" is locked by another '
                            "writer; gave up after 3000 ms")
    assert held_file.read_text() == "kept\n"


def test_ctrl_c_ends_an_append_waiting_for_a_lock(held_file, fs, signal_later):
    sent = signal_later(0.3)
    with pytest.raises(KeyboardInterrupt):
        fs.append_text(str(held_file), "lost\n")
    assert time.monotonic() - sent() < 0.5
    assert held_file.read_text() == "kept\n"


_CALL_ON_A_SILENT_PIPE = """import os, signal, sys, time
from zolk import ZOLKFileSystem
method, fifo, alarm = sys.argv[1], sys.argv[2], float(sys.argv[3])
os.mkfifo(fifo)
reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
if method == "append_text":  # a reader that never reads, the pipe full
    try:
        while True:
            os.write(writer, b"x" * 4096)
    except BlockingIOError:
        pass
else:  # a writer that never writes
    os.close(reader)
def interrupt(*_):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, interrupt)
if alarm:
    signal.setitimer(signal.ITIMER_REAL, alarm)
start = time.monotonic()
try:
    getattr(ZOLKFileSystem(os.path.dirname(fifo)), method)(fifo, *(["x"] if method == "append_text" else []))
    print("returned", time.monotonic() - start)
except (KeyboardInterrupt, RuntimeError) as e:
    print(type(e).__name__, time.monotonic() - start, e)
"""


def _outcomes_on_silent_pipes(tmp_path, method, alarms):
    """Runs `method` on a silent pipe in one process per alarm (0: none), at once, so that a call
    that never returns fails the test rather than hanging it: for each, the FIFO and what
    happened (the exception's name, the seconds the call took, its text)."""
    runs = []
    for alarm in alarms:
        fifo = tmp_path / f"{method}-{alarm}.fifo"
        runs.append((fifo, subprocess.Popen([sys.executable, "-c", _CALL_ON_A_SILENT_PIPE, method, str(fifo), str(alarm)],
                                            stdout=subprocess.PIPE, text=True)))
    outcomes = []
    try:
        for fifo, proc in runs:
            out = proc.communicate(timeout=15)[0]
            kind, elapsed, *text = out.split(" ", 2)
            outcomes.append((fifo, kind, float(elapsed), text[0].strip() if text else ""))
    except subprocess.TimeoutExpired:
        pytest.fail(f"{method} on a silent pipe still waiting after 15 s")
    finally:
        for _, proc in runs:
            proc.kill()
            proc.wait()
    return outcomes


@pytest.mark.parametrize("method, failure", [
    ("read_text", 'Failed to read text: read_text read failed: "{fifo}" did not end within 3000 ms'),
    ("read_json", 'Failed to read JSON: read_text read failed: "{fifo}" did not end within 3000 ms'),
    ("append_text", 'Failed to append text: append_text write failed: "{fifo}" took no more within 3000 ms'),
], ids=["read_text", "read_json", "append_text"])
def test_a_pipe_whose_peer_is_silent_gives_up_at_its_limit_or_at_ctrl_c(tmp_path, method, failure):
    interrupted, limited = _outcomes_on_silent_pipes(tmp_path, method, [0.3, 0])
    _, kind, elapsed, _ = interrupted
    assert kind == "KeyboardInterrupt" and elapsed < 1.3  # within a second of the signal
    fifo, kind, elapsed, text = limited
    assert kind == "RuntimeError" and 3 <= elapsed < 5
    assert text == failure.format(fifo=fifo)


def test_append_to_a_pipe_nobody_reads_fails_at_once(tmp_path, fs):
    fifo = tmp_path / "nobody.fifo"
    os.mkfifo(fifo)
    code = f"from zolk import ZOLKFileSystem; ZOLKFileSystem({str(tmp_path)!r}).append_text({str(fifo)!r}, 'x')"
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail("append_text still waiting for a reader after 10 s")
    assert out.stderr.splitlines()[-1] == (
        f'RuntimeError: Failed to append text: append_text open failed: "{fifo}" has no reader')


def test_write_json_renders_pretty_sorted_json(tmp_path, fs):
    p = tmp_path / "j" / "out.json"
    fs.write_json(str(p), '{"b": 1, "a": [], "c": {"é": "\\u00e9\\n", "z": {}, "n": [null, 1.5, true]}}')
    assert p.read_text() == ('{\n  "a": [],\n  "b": 1,\n  "c": {\n    "n": [\n      null,\n      1.5,\n'
                             '      true\n    ],\n    "z": {},\n    "é": "é\\n"\n  }\n}')
    assert json.loads(p.read_text()) == {"a": [], "b": 1, "c": {"é": "é\n", "z": {}, "n": [None, 1.5, True]}}


@pytest.mark.parametrize("bad", ["{ab", "", "[1,]", "[" * 129 + "]" * 129, "1e400"])
def test_write_json_refuses_invalid_json_and_touches_nothing(tmp_path, fs, bad):
    target = tmp_path / "new_dir" / "out.json"
    with pytest.raises(ValueError) as e:
        fs.write_json(str(target), bad)
    assert str(e.value).startswith("Invalid JSON: ")
    assert not (tmp_path / "new_dir").exists()


def test_read_json_returns_pretty_text(tmp_path, fs):
    p = tmp_path / "in.json"
    p.write_text('{"b": 1, "a": []}')
    assert fs.read_json(str(p)) == '{\n  "a": [],\n  "b": 1\n}'
    p.write_text("{not json")
    with pytest.raises(RuntimeError) as e:
        fs.read_json(str(p))
    assert str(e.value).startswith("Failed to read JSON: json read failed: ")
    with pytest.raises(RuntimeError) as e:
        fs.read_json(str(tmp_path / "missing.json"))
    assert str(e.value) == ("Failed to read JSON: read_text open failed: No such file or directory (os error 2)")


def test_remove_and_exists(tmp_path, fs):
    assert fs.remove_file(str(tmp_path / "missing")) is None
    assert fs.remove_dir_all(str(tmp_path / "missing")) is None
    tree = tmp_path / "tree"
    (tree / "a" / "b").mkdir(parents=True)
    (tree / "a" / "f").write_text("x")
    assert fs.exists(str(tree / "a" / "f"))
    fs.remove_dir_all(str(tree))
    assert not tree.exists()
    f = tmp_path / "f"
    f.write_text("x")
    with pytest.raises(RuntimeError) as e:
        fs.remove_dir_all(str(f))
    assert str(e.value) == "Failed to remove directory: remove_dir_all failed: Not a directory (os error 20)"
    fs.remove_file(str(f))
    assert not fs.exists(str(f))
    os.symlink(str(tmp_path / "nowhere"), str(tmp_path / "dangling"))
    assert fs.exists(str(tmp_path / "dangling")) is False
    (tmp_path / "d").mkdir()
    with pytest.raises(RuntimeError, match=r"^Failed to remove file: remove_file failed: "):
        fs.remove_file(str(tmp_path / "d"))


def test_remove_dir_all_does_not_follow_links(tmp_path, fs):
    keep = tmp_path / "keep"
    keep.mkdir()
    (keep / "precious").write_text("x")
    tree = tmp_path / "tree"
    tree.mkdir()
    os.symlink(str(keep), str(tree / "link"))
    fs.remove_dir_all(str(tree))
    assert not tree.exists() and (keep / "precious").exists()


def test_copy_file(tmp_path, fs):
    src = tmp_path / "src.sh"
    src.write_text("#!/bin/sh\n")
    src.chmod(0o750)
    dst, new = tmp_path / "out" / "dst.sh", tmp_path / "out" / "new.sh"
    dst.parent.mkdir()
    dst.write_text("old, longer content")
    dst.chmod(0o600)
    for target in (dst, new):
        fs.copy_file(str(src), str(target))  # `from` is a keyword: positional only in practice
    # A private target took the source's mode, and showed what the copy put in it to the group.
    assert [(p.read_text(), stat.S_IMODE(p.stat().st_mode)) for p in (dst, new)] == \
        [("#!/bin/sh\n", 0o600), ("#!/bin/sh\n", 0o750)]
    with pytest.raises(RuntimeError) as e:
        fs.copy_file(str(tmp_path / "missing"), str(tmp_path / "made" / "x"))
    assert str(e.value) == "Failed to copy file: copy_file failed: No such file or directory (os error 2)"
    assert (tmp_path / "made").is_dir()  # the parent comes first
    os.mkfifo(tmp_path / "pipe")  # nobody at its other end: refused, never waited on
    for source, target in [(tmp_path / "pipe", tmp_path / "copy"), (src, tmp_path / "pipe")]:
        with pytest.raises(RuntimeError) as e:
            fs.copy_file(str(source), str(target))
        assert str(e.value) == "Failed to copy file: copy_file failed: Invalid argument (os error 22)"
    # With standard output a file, /dev/stdout led on to it, which the copy emptied and wrote over.
    with pytest.raises(RuntimeError) as e:
        fs.copy_file(str(src), "/dev/stdout")
    assert str(e.value) == 'Failed to copy file: copy_file failed: "/dev/stdout" is the program\'s standard output, not a file to replace'


@_needs_root
def test_a_copy_raced_by_a_planted_link_never_gives_another_file_its_mode(tmp_path, monkeypatch):
    # The copy looked for its target, found none, and opened the name to make it without O_EXCL,
    # then gave what it had opened the source's mode: a link another user planted there in
    # between led it to root's private file, made 0644 within about ten tries here (#70). A
    # name taken between the look and the make now fails, as cp fails. In a folder of that
    # user's, not a sticky one, a link is followed whatever fs.protected_symlinks says.
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    secret, source, folder = private / "secret", tmp_path / "source", tmp_path / "users"
    _make_file(secret, 0o600, 0, 0)
    _make_file(source, 0o644, 0, 0)
    folder.mkdir()
    os.chown(folder, _NOBODY.pw_uid, _NOBODY.pw_gid)
    monkeypatch.chdir(folder)

    def plant_and_remove_a_link():
        while True:
            with contextlib.suppress(FileExistsError):
                os.symlink(secret, "copy")
            with contextlib.suppress(FileNotFoundError):
                os.unlink("copy")

    racer = _start_as(_NOBODY.pw_uid, _NOBODY.pw_gid, plant_and_remove_a_link)
    fs, failures = ZOLKFileSystem("."), set()
    try:
        for _ in range(2000):
            try:
                fs.copy_file(str(source), "copy")
            except RuntimeError as e:
                failures.add(str(e))
            with contextlib.suppress(FileNotFoundError):
                os.unlink("copy")
    finally:
        os.kill(racer, signal.SIGKILL)
        os.waitpid(racer, 0)
    assert _kept(secret) == (0o600, 0, 0)
    # Taken between the look and the make; or a link at the look, gone at the open.
    assert failures <= {f"Failed to copy file: copy_file failed: {os.strerror(code)} (os error {code})"
                        for code in (errno.EEXIST, errno.ENOENT)}


def test_directories(proj, tmp_path, fs):
    assert fs.safe_mkdir(str(tmp_path / "x" / "y")) == str(tmp_path / "x" / "y")
    assert fs.safe_mkdir(str(tmp_path / "x" / "y")) == str(tmp_path / "x" / "y")
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError) as e:
        fs.safe_mkdir(str(tmp_path / "file" / "sub"))
    assert str(e.value) == "Failed to create directory: safe_mkdir failed: Not a directory (os error 20)"
    assert fs.ensure_parent_dir(str(tmp_path / "p" / "q" / "f.txt")) == str(tmp_path / "p" / "q")
    assert (tmp_path / "p" / "q").is_dir()
    assert fs.ensure_parent_dir("f.txt") == ""
    assert fs.ensure_parent_dir("/") == str(proj)
    assert fs.ensure_parent_dir("") == str(proj)
    with pytest.raises(RuntimeError, match=r"^Failed to ensure parent directory: safe_mkdir failed: "):
        fs.ensure_parent_dir(str(tmp_path / "file" / "sub" / "f"))


def test_paths_with_invalid_utf8_come_back_replaced(tmp_path, monkeypatch):
    odd = bytes(tmp_path) + b"/odd\xff"
    os.mkdir(odd)
    monkeypatch.chdir(odd)
    assert ZOLKFileSystem.new_auto_root_py().get_project_root() == str(tmp_path) + "/odd\ufffd"


def test_paths_with_a_nul_byte_are_refused_not_cut_short(tmp_path, monkeypatch, fs):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "keep.txt").write_text("precious")
    (tmp_path / "dir").mkdir()
    bad = "keep.txt\0.old"
    invalid = "Invalid argument (os error 22)"
    cases = [
        (lambda: fs.atomic_write_text(bad, "x"), f"Failed to write text: atomic_write_text open tmp failed: {invalid}"),
        (lambda: fs.atomic_write_bytes(bad, b"x"), f"Failed to write bytes: atomic_write_bytes open tmp failed: {invalid}"),
        (lambda: fs.atomic_write_text("dir\0x/f.txt", "x"), f"Failed to write text: safe_mkdir failed: {invalid}"),
        (lambda: fs.append_text(bad, "x"), f"Failed to append text: append_text open failed: {invalid}"),
        (lambda: fs.read_text(bad), f"Failed to read text: read_text open failed: {invalid}"),
        (lambda: fs.read_json(bad), f"Failed to read JSON: read_text open failed: {invalid}"),
        (lambda: fs.remove_file(bad), f"Failed to remove file: remove_file failed: {invalid}"),
        (lambda: fs.remove_dir_all("dir\0x"), f"Failed to remove directory: remove_dir_all failed: {invalid}"),
        (lambda: fs.copy_file(bad, "copy.txt"), f"Failed to copy file: copy_file failed: {invalid}"),
        (lambda: fs.copy_file("keep.txt", bad), f"Failed to copy file: copy_file failed: {invalid}"),
        (lambda: fs.safe_mkdir("dir\0x"), f"Failed to create directory: safe_mkdir failed: {invalid}"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
    assert fs.exists(bad) is False
    assert (tmp_path / "keep.txt").read_text() == "precious"
    assert (tmp_path / "dir").is_dir()
    assert sorted(os.listdir(tmp_path)) == ["dir", "keep.txt"]


# Prints, with an append to /dev/stdout between them.
_APPEND_BETWEEN_PRINTS = """import sys
from zolk import ZOLKFileSystem
print("print before", flush=True)
ZOLKFileSystem(".").append_text("/dev/stdout", "appended\\n")
print("print after", flush=True)
"""


def test_an_append_to_dev_stdout_goes_through_the_programs_own_descriptor(tmp_path):
    # The append opened /dev/stdout again: a file so opened has an offset of its own, which the
    # program's next print wrote over.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with open(tmp_path / "out.txt", "w") as out:
        done = subprocess.run([sys.executable, "-c", _APPEND_BETWEEN_PRINTS], cwd=tmp_path, env=env, stdout=out,
                              stderr=subprocess.PIPE, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out.txt").read_text() == "print before\nappended\nprint after\n"


@_needs_root
def test_an_append_to_dev_stdout_reaches_another_users_pipe(tmp_path):
    # A pipe is its maker's (0600): another user's process may write the descriptor it was given,
    # but not open /proc/self/fd/1 again ("Permission denied").
    reader, writer = os.pipe()

    def append():
        os.dup2(writer, 1)
        ZOLKFileSystem(str(tmp_path)).append_text("/dev/stdout", "appended\n")

    try:
        _in_a_child_as_nobody(append)
        os.close(writer)
        assert os.read(reader, 4096) == b"appended\n"
    finally:
        os.close(reader)
