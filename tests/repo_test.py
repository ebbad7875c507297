# SPDX-License-Identifier: MIT
"""release/make-repo against small .debs of its own making: the layout and
signatures of what it publishes, a second run adding to the first, and a
table of bad inputs, each refused with its own words and nothing published.
Expected hashes are computed here from the files, the sources file is the
text boards are told to install.

usage: repo_test.py"""

import datetime
import email.utils
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

import harness

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAKE_REPO = os.path.join(TOP, "release", "make-repo")
URL = "http://192.0.2.1:8080/leaf-rover"
VALID_DAYS = 14  # make-repo's default
SOURCES = ("Types: deb\nURIs: http://192.0.2.1:8080/leaf-rover\nSuites: bookworm\nComponents: main\n"
           "Signed-By: /usr/share/keyrings/leaf-rover-archive-keyring.gpg\n")


def deb(work, version, arch, payload="1", package="leaf-rover"):
    """A .deb holding one file whose bytes are payload."""
    tree = tempfile.mkdtemp(dir=work)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "usr", "share", package))
    with open(os.path.join(tree, "usr", "share", package, "payload"), "w") as f:
        f.write(payload + "\n")
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: {package}\nVersion: {version}\nArchitecture: {arch}\nMaintainer: t <t@t.invalid>\n"
                f"Description: a test package\n")
    path = os.path.join(work, f"{package}_{version}_{arch}_{payload}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, path], check=True, capture_output=True)
    shutil.rmtree(tree)
    return path


def make_repo(out, debs, env=None, prefix=(), args=None):
    """make-repo --url URL OUT DEB..., or with args in place of --url URL."""
    # Run in the folder of OUT: its test key goes under out/signing there.
    run = subprocess.run(list(prefix) + [sys.executable, MAKE_REPO] + (["--url", URL] if args is None else args)
                         + [out] + list(debs),
                         capture_output=True, text=True, env=dict(os.environ, **(env or {})),
                         cwd=os.path.dirname(out))
    return run.returncode, run.stderr


def snapshot(out):
    """Every file under OUT with its bytes' hash, and where OUT points."""
    if not os.path.lexists(out):
        return None
    files = {}
    for folder, _, names in os.walk(os.path.realpath(out)):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, os.path.realpath(out))] = hashlib.sha256(f.read()).hexdigest()
    return os.readlink(out) if os.path.islink(out) else None, files


def stanzas(path):
    with open(path) as f:
        return [dict(line.split(": ", 1) for line in block.splitlines() if ": " in line and not line.startswith(" "))
                for block in f.read().strip().split("\n\n") if block]


def verify(out, keyring):
    """The problems gpgv finds in the two signatures, against keyring."""
    dist = os.path.join(out, "dists", "bookworm")
    problems = []
    for argv in (["gpgv", "--keyring", keyring, os.path.join(dist, "InRelease")],
                 ["gpgv", "--keyring", keyring, os.path.join(dist, "Release.gpg"), os.path.join(dist, "Release")]):
        run = subprocess.run(argv, capture_output=True, text=True)
        if run.returncode != 0:
            problems.append(f"{' '.join(argv[3:])}: {run.stderr.strip()}")
    return problems


def release_hashes(out):
    """Problems: each index Release lists whose SHA256 or size is not its file's."""
    dist = os.path.join(out, "dists", "bookworm")
    problems, listed = [], 0
    with open(os.path.join(dist, "Release")) as f:
        text = f.read()
    section = text.split("SHA256:\n", 1)[1]
    for line in section.splitlines():
        if not line.startswith(" "):
            break
        digest, size, name = line.split()
        listed += 1
        with open(os.path.join(dist, name), "rb") as f:
            data = f.read()
        if hashlib.sha256(data).hexdigest() != digest or len(data) != int(size):
            problems.append(f"Release's SHA256 of {name} is not the file's")
    if listed < 4:
        problems.append(f"Release lists {listed} files, not each architecture's Packages and Packages.gz")
    return problems


def versions(out, arch):
    path = os.path.join(out, "dists", "bookworm", "main", f"binary-{arch}", "Packages")
    return sorted(s["Version"] for s in stanzas(path))


def valid_for(release, days):
    """Problems: Release's Valid-Until is not days after its Date."""
    try:
        date = email.utils.parsedate_to_datetime(release["Date"])
        until = email.utils.parsedate_to_datetime(release["Valid-Until"])
    except (KeyError, TypeError, ValueError):
        return [f"Release's Date {release.get('Date')!r} and Valid-Until {release.get('Valid-Until')!r}"]
    if until - date != datetime.timedelta(days=days):
        return [f"Release's Valid-Until is {until - date} after its Date, not {days} days"]
    return []


def apt_update(work, out, keyring, later=None):
    """apt-get update from OUT as a file:// source, with an apt state of its
    own, checking dates as apt does on a board (this machine's settings may
    not); later, as faketime reads it ("+15d"), is when it runs. Returns
    (status, output)."""
    state = tempfile.mkdtemp(dir=work)
    for folder in ("lists/partial", "cache/archives/partial", "parts"):
        os.makedirs(os.path.join(state, folder))
    with open(os.path.join(state, "sources.list"), "w") as f:
        f.write(f"deb [signed-by={keyring}] file://{os.path.realpath(out)} bookworm main\n")
    argv = ["apt-get", "update", "-o", f"Dir::State::Lists={state}/lists", "-o", f"Dir::Cache={state}/cache",
            "-o", f"Dir::Etc::SourceList={state}/sources.list", "-o", f"Dir::Etc::SourceParts={state}/parts",
            "-o", "Debug::NoLocking=true", "-o", "Acquire::Check-Valid-Until=true", "-o", "Acquire::Check-Date=true"]
    if os.geteuid() == 0:
        argv += ["-o", "APT::Sandbox::User=root"]
    run = subprocess.run((["faketime", "-f", later] if later else []) + argv, capture_output=True, text=True)
    shutil.rmtree(state, ignore_errors=True)
    return run.returncode, run.stdout + run.stderr


def published(report, work):
    out = os.path.join(work, "repo")
    first = [deb(work, "1.0", "amd64"), deb(work, "1.0", "armhf")]
    status, err = make_repo(out, first, env={"LEAF_ROVER_SIGNING_KEY": ""})
    problems = [] if status == 0 else [f"exit {status}: {err}"]
    if status == 0:
        dist = os.path.join(out, "dists", "bookworm")
        for name in ("InRelease", "Release", "Release.gpg", "main/binary-amd64/Packages",
                     "main/binary-armhf/Packages", "main/binary-amd64/Packages.gz"):
            if not os.path.isfile(os.path.join(dist, name)):
                problems.append(f"no dists/bookworm/{name}")
        keyring = os.path.join(out, "leaf-rover-archive-keyring.gpg")
        with open(keyring, "rb") as f:
            head = f.read(1)
        # An OpenPGP public key packet, old format (0x98/0x99) or new (0xc6).
        if not head or head[0] not in (0x98, 0x99, 0xC6):
            problems.append("the keyring is not a binary public key")
        problems += verify(out, keyring)
        problems += release_hashes(out)
        with open(os.path.join(out, "leaf-rover.sources")) as f:
            if f.read() != SOURCES:
                problems.append("leaf-rover.sources is not the deb822 text boards are told to install")
        release = stanzas(os.path.join(dist, "Release"))[0]
        for field, want in (("Suite", "bookworm"), ("Codename", "bookworm"), ("Architectures", "amd64 armhf"),
                            ("Components", "main")):
            if release.get(field) != want:
                problems.append(f"Release's {field}: {release.get(field)!r}, not {want!r}")
        problems += valid_for(release, VALID_DAYS)
        if versions(out, "amd64") != ["1.0"] or versions(out, "armhf") != ["1.0"]:
            problems.append(f"Packages: amd64 {versions(out, 'amd64')}, armhf {versions(out, 'armhf')}")
        pool = {s["Filename"] for a in ("amd64", "armhf")
                for s in stanzas(os.path.join(dist, "main", f"binary-{a}", "Packages"))}
        if pool != {"pool/main/l/leaf-rover/leaf-rover_1.0_amd64.deb", "pool/main/l/leaf-rover/leaf-rover_1.0_armhf.deb"}:
            problems.append(f"pool files: {sorted(pool)}")
        if "made a test signing key, out/signing/" not in err:
            problems.append(f"no word on standard error of the test key made under out/signing: {err!r}")
        elif os.stat(os.path.join(work, "out", "signing")).st_mode & 0o077:
            problems.append("out/signing may be read by others")
    report.check("first run: dists/bookworm signed (InRelease, Release.gpg), both architectures, keyring, sources, "
                 f"Valid-Until {VALID_DAYS} days after its Date",
                 problems)

    before = snapshot(out)
    newer = deb(work, "1.1", "amd64", payload="2")
    status, err = make_repo(out, [newer], env={"LEAF_ROVER_SIGNING_KEY": ""})
    problems = [] if status == 0 else [f"exit {status}: {err}"]
    if "made a test signing key" in err:
        problems.append("a second test key was made")
    if status == 0:
        if versions(out, "amd64") != ["1.0", "1.1"] or versions(out, "armhf") != ["1.0"]:
            problems.append(f"Packages: amd64 {versions(out, 'amd64')}, armhf {versions(out, 'armhf')}")
        if before and before[0] == os.readlink(out):
            problems.append("OUT still names the old tree")
        elif before and not os.path.isdir(os.path.join(os.path.dirname(out), before[0])):
            problems.append("the tree before was removed at once (a board reading it would fail)")
        problems += verify(out, os.path.join(out, "leaf-rover-archive-keyring.gpg"))
        problems += release_hashes(out)
    report.check("second run: the newer version added, the older one kept, a new tree swapped in", problems)

    # Two publishers at once, each with a version of its own: both kept.
    runs = [subprocess.Popen([sys.executable, MAKE_REPO, "--url", URL, out, deb(work, v, "armhf", payload=v)],
                             stderr=subprocess.PIPE, text=True, cwd=work,
                             env=dict(os.environ, LEAF_ROVER_SIGNING_KEY="")) for v in ("1.2", "1.3")]
    statuses = [(r.wait(), r.stderr.read()) for r in runs]
    problems = [f"exit {s}: {e}" for s, e in statuses if s]
    if versions(out, "armhf") != ["1.0", "1.2", "1.3"]:
        problems.append(f"armhf Packages: {versions(out, 'armhf')}")
    report.check("two runs at once: each one's version published, neither lost", problems + release_hashes(out))

    status, err = make_repo(out, [newer], env={"LEAF_ROVER_SIGNING_KEY": ""})
    report.check("the same .deb again: published as it was",
                 [] if status == 0 and versions(out, "amd64") == ["1.0", "1.1"] else [f"exit {status}: {err}"])
    return out


def own_key(work):
    """A key made as the README says: a primary key that only certifies,
    kept elsewhere, and a signing subkey with an expiry, whose secret part
    alone is exported. Returns that file and the public keyring."""
    home = tempfile.mkdtemp(dir=work)
    gpg = ["gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--passphrase", ""]
    subprocess.run(gpg + ["--quick-generate-key", "Board test key", "ed25519", "cert", "1y"], check=True,
                   capture_output=True)
    listing = subprocess.run(gpg + ["--with-colons", "--list-keys"], check=True, capture_output=True,
                             text=True).stdout
    primary = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
    subprocess.run(gpg + ["--quick-add-key", primary, "ed25519", "sign", "1d"], check=True, capture_output=True)
    listing = subprocess.run(gpg + ["--with-colons", "--list-keys"], check=True, capture_output=True,
                             text=True).stdout
    subkey = [line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")][-1]
    secret, public = os.path.join(work, "own.asc"), os.path.join(work, "own.gpg")
    with open(secret, "wb") as f:
        f.write(subprocess.run(gpg + ["--armor", "--export-secret-subkeys", subkey + "!"], check=True,
                               capture_output=True).stdout)
    with open(public, "wb") as f:
        f.write(subprocess.run(gpg + ["--export"], check=True, capture_output=True).stdout)
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
    return secret, public


def refreshed(report, work):
    """Past its Valid-Until apt refuses the Release; --refresh signs the
    same indices again, valid from then on, and apt takes them."""
    out = os.path.join(work, "valid-repo")
    status, err = make_repo(out, [deb(work, "1.0", "amd64")], env={"LEAF_ROVER_SIGNING_KEY": ""})
    if status:
        report.check("a repository to refresh", [f"exit {status}: {err}"])
        return
    keyring = os.path.join(out, "leaf-rover-archive-keyring.gpg")
    later = f"+{VALID_DAYS + 1}d"
    status, said = apt_update(work, out, keyring)
    report.check("apt-get update takes the Release within its Valid-Until", [] if status == 0 else [said])
    status, said = apt_update(work, out, keyring, later)
    report.check(f"apt-get update {VALID_DAYS + 1} days later refuses it: expired",
                 [] if status != 0 and "is expired" in said else [f"exit {status}: {said}"])

    before = snapshot(out)
    dist = os.path.join(out, "dists", "bookworm")
    status, err = make_repo(out, [], env={"LEAF_ROVER_SIGNING_KEY": ""}, prefix=["faketime", "-f", "+10d"],
                            args=["--refresh"])
    problems = [] if status == 0 else [f"exit {status}: {err}"]
    if status == 0:
        after = snapshot(out)
        changed = {n for n in set(before[1]) | set(after[1]) if before[1].get(n) != after[1].get(n)}
        if changed != {"dists/bookworm/Release", "dists/bookworm/InRelease", "dists/bookworm/Release.gpg"}:
            problems.append(f"changed by the refresh: {sorted(changed)}, not the Release and its signatures alone")
        problems += valid_for(stanzas(os.path.join(dist, "Release"))[0], VALID_DAYS)
        problems += verify(out, keyring) + release_hashes(out)
        status, said = apt_update(work, out, keyring, later)
        if status:
            problems.append(f"apt-get update {later} after the first: {said}")
    report.check(f"--refresh 10 days on: the same indices signed again, valid {VALID_DAYS} days from then, "
                 "apt takes them", problems)

    status, err = make_repo(out, [], env={"LEAF_ROVER_SIGNING_KEY": ""}, args=["--refresh", "--valid-for", "3"])
    problems = [] if status == 0 else [f"exit {status}: {err}"]
    if status == 0:
        problems += valid_for(stanzas(os.path.join(dist, "Release"))[0], 3)
    report.check("--valid-for 3: Valid-Until 3 days after the Date", problems)

    nothing = os.path.join(work, "nothing-published")
    status, err = make_repo(nothing, [], env={"LEAF_ROVER_SIGNING_KEY": ""}, args=["--refresh"])
    report.check("--refresh where nothing was published: refused, nothing made",
                 [] if status == 1 and "nothing published there to refresh" in err and not os.path.lexists(nothing)
                 and not [n for n in os.listdir(work) if n.startswith(".nothing-published.") and not n.endswith(".lock")]
                 else [f"exit {status}: {err}"])


def signed_with_own(report, work):
    secret, public = own_key(work)
    out = os.path.join(work, "own-repo")
    status, err = make_repo(out, [deb(work, "1.0", "amd64")], env={"LEAF_ROVER_SIGNING_KEY": secret})
    problems = [f"exit {status}: {err}"] if status else verify(out, public)
    if not status and "test key" in err:
        problems.append(f"the test key was said to be used: {err!r}")
    report.check("LEAF_ROVER_SIGNING_KEY, a signing subkey alone (its primary key offline): signed with it, "
                 "no test key", problems)
    return secret, public


def expiring_key(work):
    """A primary key that only certifies, made a year ago (gpg's own faked
    clock), with a signing subkey that expired a day after it, then a
    signing subkey made now. Returns the secret file of both subkeys (the
    expired one first), the file of the expired one alone, the public
    keyring, and the two subkeys' fingerprints."""
    home = tempfile.mkdtemp(dir=work)
    gpg = ["gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--passphrase", ""]
    then = ["--faked-system-time", (datetime.datetime.now(datetime.timezone.utc)
                                    - datetime.timedelta(days=365)).strftime("%Y%m%dT%H%M%S!")]
    subprocess.run(gpg + then + ["--quick-generate-key", "Board test key, expiring", "ed25519", "cert", "5y"],
                   check=True, capture_output=True)

    def fingerprints():
        listing = subprocess.run(gpg + ["--with-colons", "--list-keys"], check=True, capture_output=True,
                                 text=True).stdout
        return [line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")]
    primary = fingerprints()[0]
    subprocess.run(gpg + then + ["--quick-add-key", primary, "ed25519", "sign", "1d"], check=True, capture_output=True)
    subprocess.run(gpg + ["--quick-add-key", primary, "ed25519", "sign", "1y"], check=True, capture_output=True)
    expired, valid = fingerprints()[1:]
    files = {}
    for name, keys in (("expiring-both.asc", [expired, valid]), ("expired-only.asc", [expired])):
        files[name] = os.path.join(work, name)
        with open(files[name], "wb") as f:
            f.write(subprocess.run(gpg + ["--armor", "--export-secret-subkeys"] + [k + "!" for k in keys],
                                   check=True, capture_output=True).stdout)
    public = os.path.join(work, "expiring.gpg")
    with open(public, "wb") as f:
        f.write(subprocess.run(gpg + ["--export"], check=True, capture_output=True).stdout)
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
    return files["expiring-both.asc"], files["expired-only.asc"], public, expired, valid


def signed_past_expired(report, work):
    """An expired signing subkey before a valid one: signed with the valid
    one. Returns the file whose one signing subkey has expired."""
    both, expired_only, public, expired, valid = expiring_key(work)
    out = os.path.join(work, "expiring-repo")
    status, err = make_repo(out, [deb(work, "1.0", "amd64")], env={"LEAF_ROVER_SIGNING_KEY": both})
    problems = [f"exit {status}: {err}"] if status else verify(out, public)
    if not status:
        said = subprocess.run(["gpgv", "--keyring", public, os.path.join(out, "dists", "bookworm", "InRelease")],
                              capture_output=True, text=True).stderr
        if f"using EDDSA key {valid}" not in said:
            problems.append(f"not signed by the valid subkey {valid} (the expired one is {expired}): {said!r}")
    report.check("a key file with an expired signing subkey before a valid one: signed with the valid one", problems)
    return expired_only


def no_gpg_path(work):
    """A PATH with what make-repo runs, but gpg."""
    bin_dir = os.path.join(work, "bin-without-gpg")
    os.makedirs(bin_dir, exist_ok=True)
    for tool in ("dpkg-deb", "apt-ftparchive", "gzip", "gpgconf", "tar", "xz", "zstd", "dpkg"):
        found = shutil.which(tool)
        if found and not os.path.exists(os.path.join(bin_dir, tool)):
            os.symlink(found, os.path.join(bin_dir, tool))
    return bin_dir


def read_only(work):
    """unshare's prefix that runs a command with work/ro a read-only tmpfs."""
    ro = os.path.join(work, "ro")
    os.makedirs(ro, exist_ok=True)
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    return ro, ["unshare"] + user + ["--mount", "--propagation", "private", "sh", "-c",
                                     f'mount -t tmpfs -o ro rover-ro "{ro}" && exec "$@"', "sh"]


def refused(report, work, out):
    secret, public = signed_with_own(report, work)
    expired_only = signed_past_expired(report, work)
    text = os.path.join(work, "notes.deb")
    with open(text, "w") as f:
        f.write("not a package\n")
    with open(os.path.join(work, "public-only.asc"), "wb") as f, open(public, "rb") as g:
        f.write(g.read())
    ro, ro_prefix = read_only(work)
    cases = [
        # name, debs, environment, prefix, OUT, words the error must have
        ("not a .deb", [text], {}, (), out, "not a Debian package"),
        ("an architecture the repository does not carry", [deb(work, "1.2", "arm64")], {}, (), out,
         "architecture arm64"),
        ("a published version with other contents", [deb(work, "1.0", "amd64", payload="other")], {}, (), out,
         "published already with other contents"),
        ("OUT not writable", [deb(work, "1.2", "amd64")], {}, ro_prefix, os.path.join(ro, "repo"),
         "cannot write there"),
        ("the signing key file missing", [deb(work, "1.2", "amd64")],
         {"LEAF_ROVER_SIGNING_KEY": os.path.join(work, "no-such-key")}, (), out, "no usable signing key"),
        ("a signing key file with the public key only", [deb(work, "1.2", "amd64")],
         {"LEAF_ROVER_SIGNING_KEY": os.path.join(work, "public-only.asc")}, (), out, "no usable signing key"),
        ("a signing key file whose one signing subkey has expired", [deb(work, "1.2", "amd64")],
         {"LEAF_ROVER_SIGNING_KEY": expired_only}, (), out, "cannot sign now: "),
        ("gpg missing", [deb(work, "1.2", "amd64")], {"PATH": no_gpg_path(work)}, (), out, "gpg is missing"),
        ("one bad .deb among good ones", [deb(work, "1.3", "amd64"), text], {}, (), out, "not a Debian package"),
    ]
    for name, debs, env, prefix, target, words in cases:
        env = {"LEAF_ROVER_SIGNING_KEY": secret, **env}
        before = snapshot(target)
        status, err = make_repo(target, debs, env=env, prefix=prefix)
        problems = []
        if status != 1:
            problems.append(f"exit {status}, not 1")
        if words not in err or "nothing published" not in err:
            problems.append(f"standard error: {err.strip()!r}, not one naming {words!r}")
        if snapshot(target) != before:
            problems.append("OUT changed")
        leftovers = [n for n in os.listdir(os.path.dirname(target))
                     if n.startswith(f".{os.path.basename(target)}.") and n.endswith(".link")]
        if leftovers:
            problems.append(f"left behind: {leftovers}")
        report.check(f"refused, nothing published: {name}", problems)


def main():
    report = harness.Report()
    for tool in ("gpg", "gpgv", "apt-ftparchive", "dpkg-deb", "apt-get", "faketime"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="rover-repo-") as work:
        out = published(report, work)
        refreshed(report, work)
        refused(report, work, out)
    report.finish()


if __name__ == "__main__":
    main()
