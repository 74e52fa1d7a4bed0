#!/usr/bin/python3
"""parity_report's Windows release, and the check of its notices.

Three modes, each run by the MinGW-w64 build with Debian's /usr/bin/python3
(standard library only), as `python3 -I -S release.py MODE OPTION...`:

  version   prints the version that the build gives the program: the one of
            project() on the commit tagged v<version> whose NEWS.md top
            entry is that version, with no uncommitted change; else a
            development version naming the commit, <version>-dev-g<12 hex>
            (-dirty with uncommitted changes; -unknown outside a checkout,
            or without git). Configuring runs it, for the version resource,
            README.txt and the release's names.
  notices   the test notices_cover_what_is_linked: every runtime object
            that the linker map shows linked is in windows/runtime.txt, and
            every one there is linked, each with a section of the notices.
            On another toolchain than the table's it prints "notices not
            checked: ..." and passes (CTest reports it skipped). When it
            passes it writes a stamp of the map, table and notices it read.
  make      the target `release`: from the installed tree, the zip, its
            .sha256, the buildinfo and the CycloneDX SBOM, into the build
            folder.

And one for a rebuilder, run by hand in the source tree:

  check-depends BUILDINFO
            compares this machine's Debian packages with the buildinfo's
            Installed-Build-Depends, as `make` would list them here: names
            each version that differs, each package that is not installed
            and each that the build would depend on here besides, with the
            apt-get line that installs the buildinfo's versions, and exits
            with 1; else prints "ok: ...".

Options: `release.py MODE --help`. CMake passes them all; the inputs from
the environment are SOURCE_DATE_EPOCH, the seconds since 1970 that the
zip's entries and the SBOM carry (by default the last commit's time),
taken to the zip's two seconds, one second earlier when odd, and between
1980-01-01 and 2107-12-31, the range of a zip's times; and what signs the
.exe, with osslsigncode, before it is zipped:
  PARITY_REPORT_SIGNING_PKCS12, PARITY_REPORT_SIGNING_PASSWORD and
  PARITY_REPORT_TIMESTAMP_URL: a PKCS#12 file (absolute path), its password
            and an RFC 3161 time-stamping service. The .exe is signed
            (Authenticode, SHA-256, timestamped), and its detached signature
            published beside the zip as parity_report-<version>-win64.exe.p7s.
  PARITY_REPORT_SIGNATURE: such a published .p7s (absolute path), attached
            to this build's .exe, which it must fit: the zip is then the
            signed release's, bit for bit.
With neither, the .exe is not signed, and README.txt and the buildinfo say
so.

What makes the zip the same for every builder: its entries in name order,
each dated SOURCE_DATE_EPOCH, mode 644 (755 for the .exe), no owner, no
extra field, deflated by the zlib of Debian's Python; the .exe carries no
link time and is linked in the C locale (windows/CMakeLists.txt).

Everything is written into a temporary folder in the build folder, and
moved into place only when all of it is made: a failure prints
"release: ..." on standard error, exits with 1, and leaves an earlier
release's files as they were and no new one.
"""

import argparse
import base64
import calendar
import concurrent.futures
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
import zipfile
from pathlib import Path

# The Debian packages that build the release. The buildinfo names them and
# everything that they depend on, and every program that ran and every file
# that it read must be one of those packages' files, as it shipped it.
BUILD_DEPENDS = (
    "cmake",
    "make",
    "g++-mingw-w64-x86-64-posix",
    "mingw-w64-x86-64-dev",
    "python3",
    "git",
    "dash",
)

# The range of a zip's DOS times, to the second: 1980-01-01 00:00:00 to
# 2107-12-31 23:59:59 UTC.
EARLIEST = 315532800
LATEST = 4354819199

# What the check of the files relies on, by their paths in Debian, not
# whichever is first on PATH.
DPKG_QUERY = "/usr/bin/dpkg-query"
LDD = "/usr/bin/ldd"

MEMBERS_HEADING = "Archive member included to satisfy reference by file (symbol)"


class Refused(Exception):
    """What stops the mode, in words for its user."""


def output_of(*command, given=None):
    """What the command prints, with the text GIVEN as its input, or Refused."""
    try:
        done = subprocess.run(command, input=given, capture_output=True, text=True, check=False)
    except OSError as error:
        raise Refused(f"cannot run {command[0]}: {error.strerror}") from error
    if done.returncode != 0:
        said = " ".join(done.stderr.split())
        raise Refused(f"`{' '.join(command)}` failed with {done.returncode}: {said}")
    return done.stdout


def sha256_of(data):
    return hashlib.sha256(data).hexdigest()


# -- The runtime's table, the notices and the linker map ----------------------


class Table:
    """windows/runtime.txt: the toolchain, each object with its library and
    section, and each section's licence."""

    def __init__(self, path):
        self.path = Path(path)
        self.data = self.path.read_bytes()
        self.toolchain = None
        self.rows = []  # (name, pattern, library, section)
        self.licences = {}  # section: SPDX expression, in the file's order
        for number, line in enumerate(self.data.decode("utf-8").splitlines(), 1):
            where = f"{self.path.name}:{number}"
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("toolchain: "):
                self.toolchain = line[len("toolchain: "):].strip()
            elif line.startswith("licence: "):
                section, equals, expression = line[len("licence: "):].partition(" = ")
                if not equals or section.strip() in self.licences:
                    raise Refused(f"{where}: a licence line is not \"licence: SECTION = EXPRESSION\" "
                                  f"for a section not given before: {line}")
                self.licences[section.strip()] = expression.strip()
            else:
                fields = line.split(None, 2)
                if len(fields) != 3:
                    raise Refused(f"{where}: a line is not \"OBJECT LIBRARY SECTION\": {line}")
                name, library, section = fields
                pattern = re.compile("^" + ".*".join(map(re.escape, name.split("*"))) + "$")
                self.rows.append((name, pattern, library, section.strip()))
        if self.toolchain is None:
            raise Refused(f"{self.path.name} has no line \"toolchain: \" naming the toolchain it speaks for")
        for name, _, _, section in self.rows:
            if section not in self.licences:
                raise Refused(f"{self.path.name} gives no licence for \"{section}\", the section of "
                              f"{name}: add a line \"licence: {section} = EXPRESSION\"")
        # The library of each archive or object file, as the map names it.
        self.library_of_file = {}
        for name, _, library, _ in self.rows:
            file = name.split("(")[0]
            if self.library_of_file.setdefault(file, library) != library:
                raise Refused(f"{self.path.name} places {file} in two libraries")

    def library_of(self, path):
        """The library of the runtime file PATH, "dir/libfoo.a" or
        "dir/libfoo.a(member.o)", or None for one of the program's own."""
        path = re.sub(r"\([^()]*\)$", "", path)
        return self.library_of_file.get(os.path.basename(path)) if os.path.isabs(path) else None


def notice_sections(path):
    """The headings of THIRD-PARTY-NOTICES.txt: lines underlined with dashes."""
    data = Path(path).read_bytes()
    lines = data.decode("utf-8").splitlines()
    headings = {previous for previous, line in zip(lines, lines[1:])
                if previous.strip() and re.fullmatch(r"-+", line)}
    return data, headings


class LinkerMap:
    """What ld's map (written in the C locale) says: the runtime objects that
    were linked, what pulled each in, and the files that ld read."""

    def __init__(self, path, own):
        self.path = Path(path)
        self.data = self.path.read_bytes()
        own = os.path.realpath(own) + os.sep
        lines = self.data.decode("utf-8", "surrogateescape").splitlines()
        if not lines or lines[0] != MEMBERS_HEADING:
            raise Refused(f"{self.path} does not begin \"{MEMBERS_HEADING}\": it is no linker map "
                          "of a static link, or ld did not write it in the C locale")
        self.linked = set()  # "libfoo.a(member.o)" and "crt2.o"
        self.pulled = []  # (member's file, the file that pulled it in)
        self.loads = []  # every absolute LOAD path, in order
        member = None
        in_members = True
        for line in lines[1:]:
            if line.startswith("Discarded input sections"):
                in_members = False
            elif in_members:
                found = re.match(r"^(\S+\.a)\((\S+)\)(?: +(\S+) \()?", line)
                if found:
                    archive, name, by = found.groups()
                    runtime = os.path.isabs(archive) and not os.path.realpath(archive).startswith(own)
                    if runtime:
                        self.linked.add(f"{os.path.basename(archive)}({name})")
                    member = f"{archive}({name})" if runtime else None
                    if member and by:
                        self.pulled.append((member, by))
                        member = None
                elif member:
                    found = re.match(r"^ +(\S+) \(", line)
                    if found:
                        self.pulled.append((member, found.group(1)))
                    member = None
            elif line.startswith("LOAD "):
                path = line[len("LOAD "):]
                if os.path.isabs(path) and not os.path.realpath(path).startswith(own):
                    self.loads.append(path)
                    if path.endswith(".o"):
                        self.linked.add(os.path.basename(path))


def check_notices(table, notices_path, linker_map, toolchain):
    """The faults of the table against the map and the notices, or None when
    the table speaks for another toolchain."""
    _, headings = notice_sections(notices_path)
    faults = [f"{table.path.name}: the section \"{section}\" is not in {Path(notices_path).name}"
              for section in sorted({row[3] for row in table.rows} | set(table.licences))
              if section not in headings]
    if faults:
        return faults
    if toolchain != table.toolchain:
        return None
    for name, pattern, _, _ in table.rows:
        if not any(pattern.match(obj) for obj in sorted(linker_map.linked)):
            faults.append(f"{name}: listed in {table.path.name}, but no longer linked")
    for obj in sorted(linker_map.linked):
        if not any(row[1].match(obj) for row in table.rows):
            faults.append(f"{obj}: linked into the .exe, but not in {table.path.name}")
    return faults


def notices_stamp(table, notices_data, linker_map, toolchain):
    return json.dumps({"map": sha256_of(linker_map.data), "table": sha256_of(table.data),
                       "notices": sha256_of(notices_data), "toolchain": toolchain}, sort_keys=True)


def notices_mode(args):
    stamp = Path(args.stamp)
    stamp.unlink(missing_ok=True)
    table = Table(args.table)
    linker_map = LinkerMap(args.map, args.own)
    faults = check_notices(table, args.notices, linker_map, args.toolchain)
    if faults is None:
        print(f"notices not checked: {Path(args.notices).name} and {table.path.name} speak for the "
              f"runtime of {table.toolchain}; this build's toolchain is {args.toolchain}, whose "
              "runtime objects they were not made from")
        return 0
    if faults:
        raise Refused("the notices may not cover what the .exe holds:\n  " + "\n  ".join(faults) +
                      f"\nRead the licence of each object that {table.path.name} lacks, add its notice "
                      f"to {Path(args.notices).name} if it asks for one, and list the object with its "
                      "library and section.")
    notices_data, _ = notice_sections(args.notices)
    stamp.write_text(notices_stamp(table, notices_data, linker_map, args.toolchain) + "\n")
    print(f"ok: the notices cover each of the {len(linker_map.linked)} runtime objects that the .exe links")
    return 0


# -- The version and the commit -----------------------------------------------


class Sources:
    """The source tree: whether it is a git checkout, its commit, that
    commit's time, and the version that it builds."""

    def __init__(self, source, project_version, need_git):
        self.dir = Path(source)
        self.project_version = project_version
        self.git = shutil.which("git")
        self.checkout = (self.dir / ".git").exists()
        self.commit = None
        self.commit_time = None
        self.changed = False
        tagged = False
        if self.checkout and not self.git:
            if need_git:
                raise Refused(f"{self.dir} is a git checkout, and git is needed to name the commit "
                              "that the release is built from, and its time (Debian: apt-get install git)")
        elif self.checkout:
            top = self.git_output("rev-parse", "--show-toplevel").strip()
            if os.path.realpath(top) != os.path.realpath(self.dir):
                raise Refused(f"{self.dir} holds .git, but git takes {top} for the checkout")
            self.commit = self.git_output("rev-parse", "HEAD").strip()
            self.commit_time = int(self.git_output("log", "-1", "--format=%ct").strip())
            self.changed = self.git_output("status", "--porcelain", "--untracked-files=no") != ""
            tag = subprocess.run([self.git, "-c", f"safe.directory={self.dir}", "-C", str(self.dir),
                                  "rev-parse", "-q", "--verify", f"refs/tags/v{project_version}^{{commit}}"],
                                 capture_output=True, text=True, check=False).stdout.strip()
            tagged = tag == self.commit
        news_top = next((line for line in (self.dir / "NEWS.md").read_text("utf-8").splitlines()
                         if line.startswith("## ")), "")
        self.is_release = (tagged and not self.changed and
                           news_top.startswith(f"## {project_version} ("))
        if self.is_release:
            self.version = project_version
        elif self.commit:
            self.version = f"{project_version}-dev-g{self.commit[:12]}" + ("-dirty" if self.changed else "")
        else:
            self.version = f"{project_version}-dev-unknown"

    def git_output(self, *arguments):
        # safe.directory: a checkout owned by another user is no reason to
        # lose the commit.
        return output_of(self.git, "-c", f"safe.directory={self.dir}", "-C", str(self.dir), *arguments)


def version_mode(args):
    print(Sources(args.source, args.project_version, need_git=False).version)
    return 0


def source_date_epoch(sources):
    """The entries' time, and where it came from."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        text, origin = os.environ["SOURCE_DATE_EPOCH"], "SOURCE_DATE_EPOCH"
    elif sources.commit_time is not None:
        text, origin = str(sources.commit_time), "the last commit's time"
    else:
        raise Refused(f"{sources.dir} is not a git checkout, so the zip's time comes from "
                      "SOURCE_DATE_EPOCH, which is not set: set it to the release's (Source-Date-Epoch "
                      "in its buildinfo), or to the seconds since 1970 of your choice")
    if not re.fullmatch(r"[0-9]{1,20}", text) or not EARLIEST <= int(text) <= LATEST:
        raise Refused(f"{origin} is \"{text}\": the zip's times need a number of seconds from "
                      f"{EARLIEST} (1980-01-01 00:00:00 UTC) to {LATEST} (2107-12-31 23:59:59 UTC)")
    return int(text) - int(text) % 2, origin


# -- What made the bytes: the build dependencies ------------------------------


class Packages:
    """The installed Debian packages, as dpkg-query lists them."""

    def __init__(self):
        if not Path(DPKG_QUERY).exists() or not Path("/etc/debian_version").exists():
            raise Refused("the buildinfo names the Debian packages that build the release: "
                          "it is built on Debian, with dpkg-query")
        fields = ["db:Status-Abbrev", "binary:Package", "Package", "Architecture", "Version",
                  "Pre-Depends", "Depends", "Provides"]
        listing = output_of(DPKG_QUERY, "--show", "--showformat=" + "\t".join(f"${{{f}}}" for f in fields) + "\n")
        self.native = output_of("/usr/bin/dpkg", "--print-architecture").strip()
        self.info = {}  # binary:Package: (Package, Architecture, Version, depends)
        self.named = {}  # a name that a dependency gives: the packages that are or provide it
        for line in listing.splitlines():
            status, key, name, arch, version, pre_depends, depends, provides = line.split("\t")
            if status.strip() != "ii":
                continue
            self.info[key] = (name, arch, version, ", ".join(d for d in (pre_depends, depends) if d))
            self.named.setdefault(name, []).append(key)
            for provided in filter(None, (p.strip() for p in provides.split(","))):
                self.named.setdefault(provided.split()[0], []).append(key)

    def closure(self, names):
        """The packages NAMES and everything that they depend on."""
        missing = [name for name in names if name not in self.named]
        if missing:
            raise Refused(f"the release's build dependencies {', '.join(missing)} are not installed "
                          f"(Debian: apt-get install {' '.join(missing)})")
        found = set()
        todo = [key for name in names for key in self.named[name]]
        while todo:
            key = todo.pop()
            if key in found:
                continue
            found.add(key)
            for dependency in filter(None, (d.strip() for d in self.info[key][3].split(","))):
                for alternative in dependency.split("|"):
                    name, _, arch = alternative.split()[0].partition(":")
                    for candidate in self.named.get(name, []):
                        if arch in ("", "any", "native") or self.info[candidate][1] == arch:
                            todo.append(candidate)
        return found

    def shown(self, key):
        """The package as the buildinfo names it: with its architecture only
        when that is not this machine's or all."""
        name, arch, _, _ = self.info[key]
        return name if arch in (self.native, "all") else f"{name}:{arch}"


def check_depends_mode(args):
    """For a rebuilder: this machine's packages against the buildinfo's
    Installed-Build-Depends, read as the buildinfo lists them (the closure
    of its Build-Depends, each as Packages.shown names it). Names each
    difference, with the apt-get line that installs the buildinfo's
    versions."""
    fields, field = {}, None
    for line in Path(args.buildinfo).read_text("utf-8").splitlines():
        if line.startswith(" ") and field:
            fields[field].append(line.strip())
        elif ":" in line:
            field, _, value = line.partition(":")
            fields[field] = [value.strip()] if value.strip() else []
        else:
            raise Refused(f"{args.buildinfo} is no buildinfo: the line \"{line}\" is neither a "
                          "\"Field: value\" nor indented under one")
    named = {}
    for entry in ",".join(fields.get("Installed-Build-Depends", [])).split(","):
        if entry.strip():
            found = re.fullmatch(r"(\S+) \(= (\S+)\)", entry.strip())
            if not found:
                raise Refused(f"{args.buildinfo}: \"{entry.strip()}\" in Installed-Build-Depends is not "
                              "\"PACKAGE (= VERSION)\"")
            named[found.group(1)] = found.group(2)
    depends = [d.strip() for d in ",".join(fields.get("Build-Depends", [])).split(",") if d.strip()]
    if not named or not depends:
        raise Refused(f"{args.buildinfo} gives no Build-Depends or no Installed-Build-Depends")

    packages = Packages()
    differences = []
    architecture = " ".join(fields.get("Build-Architecture", []))
    if architecture != packages.native:
        differences.append(f"the buildinfo was made on {architecture}, this machine is {packages.native}")
    installed = {packages.shown(key): packages.info[key][2] for key in packages.info}
    here = {packages.shown(key): packages.info[key][2]
            for key in packages.closure([name for name in depends if name in packages.named])}
    for name in sorted(named.keys() | here.keys()):
        wanted, have = named.get(name), installed.get(name)
        if wanted is None:
            differences.append(f"{name} {have}: the build depends on it here, and the buildinfo does "
                               "not name it")
        elif have is None:
            differences.append(f"{name}: the buildinfo has {wanted}, which is not installed here")
        elif have != wanted:
            differences.append(f"{name}: the buildinfo has {wanted}, this machine {have}")
        elif name not in here:
            differences.append(f"{name} {have}: installed, but nothing that the build depends on "
                               "here depends on it")
    if differences:
        wrong = [f"{name}={version}" for name, version in sorted(named.items()) if installed.get(name) != version]
        raise Refused(f"this machine's packages are not the ones of {args.buildinfo}:\n  "
                      + "\n  ".join(differences)
                      + ("\nTo install the buildinfo's versions (Debian's snapshot archive keeps every "
                         "one: RELEASING.md says how):\n  apt-get install --allow-downgrades "
                         + " ".join(wrong) if wrong else ""))
    print(f"ok: the {len(named)} packages of {args.buildinfo}'s Installed-Build-Depends are installed "
          "here at its versions, and the build depends on no other")
    return 0


def dpkg_paths(real):
    """The paths by which dpkg may know the file REAL: under Debian's merged
    /usr, a package may ship /bin/... or /lib/... for /usr/bin/..."""
    found = re.match(r"^/usr(/(?:s?bin|lib[^/]*)/.*)$", real)
    return [real, found.group(1)] if found else [real]


class Shipped:
    """Checks files against what the packages ALLOWED shipped, remembering
    what dpkg said of each file and package."""

    def __init__(self, allowed):
        self.allowed = allowed
        self.owners = {}  # a path as dpkg knows it: its package
        self.searched = set()
        self.sums = {}  # package: {path: MD5}
        self.digests = {}  # real path: MD5

    def check(self, used):
        """Each file of USED ({real path: what it is}) is a file of one of
        the packages, as it shipped it. Returns {real path: package}."""
        queries = sorted({p for real in used for p in dpkg_paths(real)} - self.searched)
        if queries:
            done = subprocess.run([DPKG_QUERY, "--search", *queries], capture_output=True, text=True,
                                  check=False)
            for line in done.stdout.splitlines():
                found = re.match(r"^([^ ,:]+(?::[^ ,:]+)?)(?:, [^:]+)?: (/.+)$", line)
                if found and not line.startswith("diversion "):
                    self.owners.setdefault(found.group(2), found.group(1))
            self.searched.update(queries)
        shipped_by = {real: next(((self.owners[p], p) for p in dpkg_paths(real) if p in self.owners), None)
                      for real in used}
        # The packages' lists of sums and the files' own, all at once.
        wanted = sorted({s[0] for s in shipped_by.values() if s and s[0] in self.allowed} - set(self.sums))
        with concurrent.futures.ThreadPoolExecutor() as pool:
            self.sums.update(zip(wanted, pool.map(md5sums, wanted)))
            new = [real for real in used if real not in self.digests]
            self.digests.update(zip(new, pool.map(md5_of, new)))
        faults = []
        owner_of = {}
        for real, what in sorted(used.items()):
            if shipped_by[real] is None:
                faults.append(f"{what}, {real}, is no Debian package's file")
                continue
            owner, path = shipped_by[real]
            if owner not in self.allowed:
                faults.append(f"{what}, {real}, is {owner}'s, which is not one of the release's build "
                              "dependencies nor what they depend on")
            elif self.sums[owner].get(path.lstrip("/")) != self.digests[real]:
                faults.append(f"{what}, {real}, is not as {owner} shipped it")
            else:
                owner_of[real] = owner
        if faults:
            raise Refused("every file that ran or was read to make the release must be one of its build "
                          "dependencies' own, as installed, and these are not:\n  " + "\n  ".join(faults) +
                          "\nBuild with the Debian packages' tools, as they were installed, and no wrapper "
                          "before them on PATH")
        return owner_of


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as file:
        while chunk := file.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def md5sums(package):
    sums = {}
    path = output_of(DPKG_QUERY, "--control-path", package, "md5sums").strip()
    if path:
        for line in Path(path).read_text("utf-8", "surrogateescape").splitlines():
            digest, _, name = line.partition("  ")
            sums[name] = digest
    return sums


def make_dependencies(path):
    """The files that a `-M` rule names, its escaped spaces read."""
    text = path.replace("\\\n", " ")
    words = re.findall(r"(?:\\.|[^\s\\])+", text)
    return [re.sub(r"\\(.)", r"\1", word).replace("$$", "$") for word in words[1:]]


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def own_folders(args):
    return (os.path.realpath(args.source) + os.sep, os.path.realpath(args.build) + os.sep)


def files_used(args, linker_map, shipped, git, tools):
    """Every program that ran to make the release (GIT, when it ran, and
    TOOLS, {path: what it is}), and every file that it read, as {real path:
    what it is}. The project's own files, in the sources or the build, are
    no package's, and are left out."""
    used = {}
    own = own_folders(args)

    def add(what, path):
        if not path or not os.path.isabs(path) or not os.path.exists(path):
            raise Refused(f"{what}, \"{path}\", cannot be found")
        real = os.path.realpath(path)
        if not any(real.startswith(d) for d in own):
            used.setdefault(real, what)

    def program(name):
        return name if os.path.isabs(name) else shutil.which(name)

    # The programs that the build ran by name, checked first, so that a
    # wrapper is named as one before anything is asked of it.
    add("the compiler", args.cxx)
    add("the resource compiler", args.rc)
    add("the build tool", args.make)
    add("the shell that runs the build's commands", "/bin/sh")
    add("CMake", args.cmake)
    if git:
        add("git", git)
    add("the release program's Python", sys.executable)
    for path, what in tools.items():
        add(what, path)
    shipped.check(used)
    for name in ("cc1plus", "collect2", "as", "ld", "lto-wrapper"):
        add(f"the compiler's {name}", program(output_of(args.cxx, f"-print-prog-name={name}").strip()))
    add("the linker's plugin", output_of(args.cxx, "-print-file-name=liblto_plugin.so").strip())
    for source in args.sources:
        for header in make_dependencies(output_of(args.cxx, args.cxx_standard, "-M", source)):
            add("a header", header)
    for path in linker_map.loads:
        add("a file that the linker read", path)
    # windres runs the gcc of its own folder and prefix as its preprocessor.
    folder = os.path.dirname(args.rc)
    prefix = os.path.basename(args.rc).rpartition("-")[0]
    preprocessor = next((p for p in (os.path.join(folder, f"{prefix}-gcc"), os.path.join(folder, "gcc"))
                         if os.path.exists(p)), shutil.which("gcc"))
    add("windres's preprocessor", preprocessor)
    add("the preprocessor's cc1", program(output_of(preprocessor, "-print-prog-name=cc1").strip()))
    for header in make_dependencies(output_of(preprocessor, "-M", "-xc", "-DRC_INVOKED", args.rc_source)):
        add("a header of the version resource", header)
    for path in cmake_inputs(args.cmake, args.build):
        add("a file that CMake read", path)
    for path, what in python_modules().items():
        add(what, path)
    # The shared libraries of each program and Python module, as the dynamic
    # linker finds them.
    elf = [real for real in used if is_elf(real)]
    with concurrent.futures.ThreadPoolExecutor() as pool:
        listings = pool.map(lambda path: subprocess.run([LDD, path], capture_output=True, text=True,
                                                        check=False).stdout, elf)
    for listing in listings:
        for library in re.findall(r"(?:=> |^\s+)(/\S+) \(0x", listing, re.MULTILINE):
            add("a shared library that a program loads", library)
    return used


def python_modules():
    """The files of the Python modules loaded so far."""
    return {os.path.realpath(module.__file__): f"the Python module {module.__name__}"
            for module in list(sys.modules.values()) if getattr(module, "__file__", None)}


def cmake_inputs(cmake, build):
    """The files outside the project that CMake's latest configure read, its
    modules among them, as its file API lists them. CMake answers a query
    that configuring wrote only when it next configures: then it does so."""
    reply = Path(build) / ".cmake" / "api" / "v1" / "reply"
    if not list(reply.glob("index-*.json")):
        output_of(cmake, build)
    indexes = sorted(reply.glob("index-*.json"))
    if not indexes:
        raise Refused(f"{reply} holds no reply of CMake's file API: configure again")
    index = json.loads(indexes[-1].read_text("utf-8"))
    files = next((o for o in index["objects"] if o["kind"] == "cmakeFiles"), None)
    if files is None:
        raise Refused(f"CMake's file API gives no list of the files that configuring read in {reply}")
    inputs = json.loads((reply / files["jsonFile"]).read_text("utf-8"))["inputs"]
    return [i["path"] for i in inputs if i.get("isExternal")]


# -- The release --------------------------------------------------------------


# -- Signing ------------------------------------------------------------------

SIGNING_PKCS12 = "PARITY_REPORT_SIGNING_PKCS12"
SIGNING_PASSWORD = "PARITY_REPORT_SIGNING_PASSWORD"
TIMESTAMP_URL = "PARITY_REPORT_TIMESTAMP_URL"
SIGNATURE = "PARITY_REPORT_SIGNATURE"
# What signs the .exe, or attaches its signature: a build dependency then,
# run by its path in Debian, as is openssl, which reads the certificate
# (and makes none of the bytes).
SIGNING_DEPENDS = ("osslsigncode",)
OSSLSIGNCODE = "/usr/bin/osslsigncode"
OPENSSL = "/usr/bin/openssl"
# How long osslsigncode may take, most of it waiting for the time-stamping
# service.
SIGNING_SECONDS = 120


class Signing:
    """What the environment asks of the .exe: to sign it (a PKCS#12 file, its
    password and a time-stamping service), to attach a published signature
    to it, or neither. The password is taken out of the environment, so that
    no program that the release runs inherits it."""

    def __init__(self, environ):
        self.password = environ.pop(SIGNING_PASSWORD, None)
        given = [name for name, value in ((SIGNING_PKCS12, environ.get(SIGNING_PKCS12)),
                                          (SIGNING_PASSWORD, self.password),
                                          (TIMESTAMP_URL, environ.get(TIMESTAMP_URL))) if value]
        self.pkcs12 = environ.get(SIGNING_PKCS12)
        self.url = environ.get(TIMESTAMP_URL)
        self.signature = environ.get(SIGNATURE)
        if given and self.signature:
            raise Refused(f"{SIGNATURE} attaches a published signature, and {', '.join(given)} "
                          "sign anew: give one or the other")
        if given and len(given) < 3:
            missing = [name for name in (SIGNING_PKCS12, SIGNING_PASSWORD, TIMESTAMP_URL)
                       if name not in given]
            raise Refused(f"signing needs {SIGNING_PKCS12}, {SIGNING_PASSWORD} and {TIMESTAMP_URL}; "
                          f"{' and '.join(missing)} {'is' if len(missing) == 1 else 'are'} not set")
        for name, path in ((SIGNING_PKCS12, self.pkcs12), (SIGNATURE, self.signature)):
            if path and not os.path.isabs(path):
                raise Refused(f"{name} is \"{path}\": give an absolute path, since the release "
                              "runs in the build folder")
        if self.url and not re.fullmatch(r"https?://[^\s]+", self.url):
            raise Refused(f"{TIMESTAMP_URL} is \"{self.url}\", which is no http:// or https:// URL")
        self.signs = bool(given)
        self.used = self.signs or bool(self.signature)

    def programs(self):
        """The program that signs, for the check of the files that ran."""
        return {OSSLSIGNCODE: "osslsigncode, which signs the .exe"} if self.used else {}

    def ship(self, unsigned, work):
        """Signs the .exe UNSIGNED in place, or attaches the signature to it.
        Returns the signature, DER as a .p7s holds it, or None."""
        if not self.used:
            return None
        signed = work / "signed.exe"
        if self.signs:
            certificate_check(self.pkcs12, self.password)
            signature = sign(unsigned, signed, self.pkcs12, self.password, self.url, work)
        else:
            try:
                signature = Path(self.signature).read_bytes()
            except OSError as error:
                raise Refused(f"cannot read {SIGNATURE}, {self.signature}: {error.strerror}") from error
            attach(unsigned, signed, signature, self.signature, work)
        os.replace(signed, unsigned)
        return signature


def password_pipe(text):
    """The read end of a pipe that holds TEXT, for a program to read as
    /dev/fd/N: a password on no command line and in no file."""
    data = text.encode()
    if len(data) >= 65536:
        raise Refused(f"{SIGNING_PASSWORD} is longer than a pipe holds")
    read, write = os.pipe()
    os.write(write, data)
    os.close(write)
    return read


def osslsigncode(*arguments, password=None):
    """osslsigncode's status and all that it printed. A password goes to it
    through a pipe, named on its command line as /dev/fd/N in place of
    "{password}": it shows on no command line and in no file."""
    command = [OSSLSIGNCODE, *arguments]
    kept = ()
    if password is not None:
        read = password_pipe(password)
        kept = (read,)
        command = [a.replace("{password}", f"/dev/fd/{read}") for a in command]
    try:
        done = subprocess.run(command, pass_fds=kept, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace",
                              timeout=SIGNING_SECONDS, check=False)
    except OSError as error:
        raise Refused(f"cannot run osslsigncode, which signs the .exe: {error.strerror} "
                      "(Debian: apt-get install osslsigncode)") from error
    finally:
        for descriptor in kept:
            os.close(descriptor)
    return done.returncode, done.stdout


def certificate_check(pkcs12, password):
    """The certificate of the PKCS#12 file's key, which the password must
    open, must be valid now and for code signing: osslsigncode signs with
    any certificate."""
    if not os.path.isfile(pkcs12):
        raise Refused(f"{SIGNING_PKCS12} names no file: {pkcs12}")
    read = password_pipe(password + "\n")
    try:
        # -legacy reads the older files that Windows exports, in RC2 too.
        done = subprocess.run([OPENSSL, "pkcs12", "-in", pkcs12, "-nokeys", "-clcerts", "-legacy",
                               "-passin", f"fd:{read}"], pass_fds=(read,), capture_output=True,
                              text=True, errors="replace", check=False)
    except OSError as error:
        raise Refused(f"cannot run openssl, which reads the certificate: {error.strerror} "
                      "(Debian: apt-get install openssl)") from error
    finally:
        os.close(read)
    if done.returncode != 0:
        if re.search(r"mac verify|invalid password", done.stderr, re.IGNORECASE):
            raise Refused(f"{SIGNING_PASSWORD} does not open {pkcs12}: wrong password")
        raise Refused(f"openssl cannot read {pkcs12} as a PKCS#12 file: {done.stderr.strip()}")
    leaf = re.search(r"-----BEGIN CERTIFICATE-----\n.*?-----END CERTIFICATE-----\n", done.stdout, re.S)
    if not leaf:
        raise Refused(f"{pkcs12} holds no certificate for its key")
    fields = output_of(OPENSSL, "x509", "-noout", "-subject", "-nameopt", "oneline", "-startdate",
                       "-enddate", "-ext", "extendedKeyUsage", given=leaf.group(0))
    subject = re.search(r"^subject=(.*)$", fields, re.M).group(1)
    dates = {key: calendar.timegm(time.strptime(value, "%b %d %H:%M:%S %Y %Z"))
             for key, value in re.findall(r"^(notBefore|notAfter)=(.*)$", fields, re.M)}
    shown = {key: time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(value)) for key, value in dates.items()}
    if dates["notAfter"] <= time.time():
        raise Refused(f"the certificate in {pkcs12} ({subject}) expired on {shown['notAfter']}")
    if dates["notBefore"] > time.time():
        raise Refused(f"the certificate in {pkcs12} ({subject}) is valid only from {shown['notBefore']}")
    usages = re.search(r"X509v3 Extended Key Usage:.*\n\s*(.*)", fields)
    if not usages or "Code Signing" not in usages.group(1).split(", "):
        raise Refused(f"the certificate in {pkcs12} ({subject}) is not for code signing: its extended "
                      f"key usage is {usages.group(1) if usages else 'not given'}, without Code Signing")


def digests(exe):
    """The Authenticode digest that the signature in EXE signs, and EXE's
    own. osslsigncode's verify exits 1 when the signer's chain ends in no
    authority of this machine's, which says nothing of whether the signature
    fits: it prints both digests all the same."""
    option = ["-ignore-crl"] if "-ignore-crl" in osslsigncode("verify", "--help")[1] else []
    _, output = osslsigncode("verify", *option, "-in", str(exe))
    signed = re.search(r"^Current message digest *: *([0-9A-F]+)", output, re.M)
    actual = re.search(r"^Calculated message digest *: *([0-9A-F]+)", output, re.M)
    if not signed or not actual:
        raise Refused(f"osslsigncode finds no signature in {exe}:\n{output}")
    return signed.group(1), actual.group(1), output


def extract(exe, work):
    """The signature of EXE, DER as a .p7s holds it. Every version of
    osslsigncode writes the same PEM of it (2.5's DER has the PE's header
    of the signature around it), so it is decoded here."""
    pem = work / "signature.pem"
    pem.unlink(missing_ok=True)
    status, output = osslsigncode("extract-signature", "-pem", "-in", str(exe), "-out", str(pem))
    lines = pem.read_text("ascii").splitlines() if status == 0 and pem.exists() else []
    if lines[:1] != ["-----BEGIN PKCS7-----"] or lines[-1:] != ["-----END PKCS7-----"]:
        raise Refused(f"osslsigncode cannot extract the signature of {exe}:\n{output}")
    pem.unlink()
    return base64.b64decode("".join(lines[1:-1]), validate=True)


def attach(unsigned, signed, signature, named, work):
    """SIGNED: UNSIGNED with SIGNATURE, which must be one made for it. NAMED
    is where the signature came from, for the messages."""
    pem = work / "signature.pem"
    body = base64.b64encode(signature).decode()
    # osslsigncode 2.5 attaches PEM and not DER; every version attaches PEM.
    pem.write_text("-----BEGIN PKCS7-----\n" + "".join(body[i:i + 64] + "\n" for i in range(0, len(body), 64))
                   + "-----END PKCS7-----\n", "ascii")
    signed.unlink(missing_ok=True)
    try:
        # Its status, like verify's, speaks of the chain: the digests say
        # whether the signature fits.
        _, output = osslsigncode("attach-signature", "-sigin", str(pem), "-in", str(unsigned),
                                 "-out", str(signed))
    except subprocess.TimeoutExpired:
        raise Refused(f"osslsigncode did not attach {named} within {SIGNING_SECONDS} s") from None
    pem.unlink()
    if not signed.exists():
        raise Refused(f"{named} is no Authenticode signature that osslsigncode can attach:\n{output}")
    wanted, actual, _ = digests(signed)
    if wanted != actual:
        raise Refused(f"the signature {named} does not fit this parity_report.exe: it signs an .exe "
                      f"whose Authenticode digest is {wanted}, and this one's is {actual}")
    if extract(signed, work) != signature:
        raise Refused(f"osslsigncode did not attach {named} byte for byte")


def sign(unsigned, signed, pkcs12, password, url, work):
    """SIGNED: UNSIGNED signed with the key of PKCS12, Authenticode with
    SHA-256, timestamped by URL (RFC 3161). Returns its signature, which
    attached to UNSIGNED gives SIGNED again: that is checked."""
    signed.unlink(missing_ok=True)
    try:
        status, output = osslsigncode("sign", "-pkcs12", pkcs12, "-readpass", "{password}", "-h", "sha256",
                                      "-ts", url, "-in", str(unsigned), "-out", str(signed),
                                      password=password)
    except subprocess.TimeoutExpired:
        raise Refused(f"the time-stamping service {url} did not answer within {SIGNING_SECONDS} s") from None
    if status != 0:
        if "timestamping failed" in output or "HTTP failure" in output:
            cause = re.findall(r"(?:system library:[^:]*:|received error:.*?:)([^:]+):", output)
            raise Refused(f"the time-stamping service {url} did not answer"
                          + (f" ({cause[-1]})" if cause else "") + f":\n{output.strip()}")
        raise Refused(f"osslsigncode could not sign with {pkcs12}:\n{output.strip()}")
    wanted, actual, output = digests(signed)
    if wanted != actual:
        raise Refused(f"osslsigncode signed {unsigned} with a signature that does not fit it")
    if not re.search(r"^(\tTimestamp time|The signature is timestamped): ", output, re.M):
        raise Refused(f"the signature that {url} timestamped carries no timestamp:\n{output}")
    signature = extract(signed, work)
    again = work / "attached.exe"
    attach(unsigned, again, signature, "its own signature", work)
    if again.read_bytes() != signed.read_bytes():
        raise Refused("the .exe's own signature, attached to the unsigned .exe, does not give the "
                      "signed one: a rebuilder could not make it")
    again.unlink()
    return signature


def published_files(name, zip_data, buildinfo_text, bom, signature):
    """The files that a release publishes side by side, by name, with their
    bytes: the zip, its checksum, its buildinfo and its SBOM, and the .exe's
    signature when it is signed. They are named and made here and nowhere
    else."""
    zip_name = f"{name}.zip"
    files = {
        zip_name: zip_data,
        f"{zip_name}.sha256": f"{sha256_of(zip_data)}  {zip_name}\n".encode(),
        f"{name}.buildinfo": buildinfo_text.encode(),
        f"{name}.cdx.json": (json.dumps(bom, indent=2, ensure_ascii=False) + "\n").encode(),
    }
    if signature is not None:
        files[signature_name(name)] = signature
    return files


def signature_name(name):
    return f"{name}.exe.p7s"


def exe_as_shipped(exe, signing, work):
    """Makes the installed .exe, EXE, the one that the zip holds, in place:
    signed, or with a published signature attached, when the environment
    asks it (see Signing). Returns its signature, or None."""
    return signing.ship(exe, work)


def signature_note(stage, signed):
    """README.txt says whether its .exe is signed, where it holds the mark
    {signature}, which configure_file leaves as it is."""
    readme = stage / "README.txt"
    text = readme.read_bytes()
    if text.count(b"{signature}") != 1:
        raise Refused(f"{readme} does not hold the mark {{signature}} once, where it says whether "
                      "the .exe is signed")
    readme.write_bytes(text.replace(b"{signature}", b"signed" if signed else
                                    b"NOT signed: Windows will say that its publisher is unknown"))


def zip_of(stage, epoch):
    """The zip of every file of the folder STAGE, made the same for every
    builder."""
    date_time = time.gmtime(epoch)[:6]
    names = sorted(p.relative_to(stage).as_posix() for p in stage.rglob("*") if p.is_file())
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        for name in names:
            entry = zipfile.ZipInfo(name, date_time)
            entry.create_system = 3  # Unix, whose modes external_attr gives
            entry.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, (stage / name).read_bytes(), compresslevel=9)
    return data.getvalue()


def os_release():
    fields = {}
    for line in Path("/etc/os-release").read_text("utf-8").splitlines():
        key, _, value = line.partition("=")
        fields[key] = value.strip().strip('"')
    return fields.get("ID", ""), fields.get("VERSION_ID", "")


def sbom(args, sources, name, zip_data, exe_data, epoch, table, linker_map, runtime):
    """The CycloneDX 1.6 SBOM: the zip, the program in it, and the runtime's
    libraries linked into it, with which pulled in which."""
    licence = (Path(args.source) / "LICENSE").read_text("utf-8").splitlines()
    if licence[0] != "MIT License":
        raise Refused("LICENSE is no longer the MIT License: give its SPDX identifier in release.py")
    copyright_line = next(line for line in licence if line.startswith("Copyright "))
    authors = re.sub(r"^Copyright \(c\) [-0-9, ]+ ", "", copyright_line)
    supplier = {"name": authors}
    zip_name = f"{name}.zip"

    uses = {"parity_report.exe": set()}
    for library in runtime:
        uses[library] = set()
    for path in linker_map.loads:
        if path.endswith(".o") and table.library_of(path):
            uses["parity_report.exe"].add(table.library_of(path))
    for member, by in linker_map.pulled:
        user = table.library_of(by) or "parity_report.exe"
        if table.library_of(member) != user:
            uses[user].add(table.library_of(member))

    program = {
        "type": "application", "bom-ref": "parity_report.exe", "supplier": supplier,
        "name": "parity_report", "version": sources.version, "description": args.description,
        "copyright": copyright_line, "licenses": [{"license": {"id": "MIT"}}],
        "purl": f"pkg:generic/parity_report@{sources.version}",
        "hashes": [{"alg": "SHA-256", "content": sha256_of(exe_data)}],
    }
    if sources.commit:
        program["pedigree"] = {"commits": [{"uid": sources.commit}]}
        if sources.changed:
            program["pedigree"]["notes"] = f"Commit: {sources.commit} with uncommitted changes"
    else:
        program["pedigree"] = {"notes": "Commit: unknown: built from a source tree that is not a git checkout"}
    components = [program]
    for library, (package, version, purl, sections) in runtime.items():
        expression = " AND ".join(f"({e})" if " OR " in e else e
                                  for s, e in table.licences.items() if s in sections)
        components.append({"type": "library", "bom-ref": library, "name": library, "version": version,
                           "purl": purl, "licenses": [{"expression": expression}]})
    dependencies = [{"ref": zip_name, "dependsOn": ["parity_report.exe"]}]
    dependencies += [{"ref": ref, "dependsOn": sorted(uses[ref])} for ref in ["parity_report.exe", *runtime]]
    zip_hash = sha256_of(zip_data)
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        # RFC 9562's name-based UUID in its namespace for URLs, of the zip's
        # SHA-256 as an RFC 6920 name: the same zip, the same serial number.
        "serialNumber": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, f'nih:sha-256;{zip_hash}')}",
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "lifecycles": [{"phase": "build"}],
            "tools": {"components": [{"type": "application", "name": "release.py",
                                      "description": "parity_report's release program"}]},
            "authors": [supplier],
            "supplier": supplier,
            "component": {"type": "file", "bom-ref": zip_name, "supplier": supplier, "name": zip_name,
                          "version": sources.version, "hashes": [{"alg": "SHA-256", "content": zip_hash}]},
        },
        "components": components,
        "dependencies": dependencies,
    }


def runtime_libraries(table, linker_map, owner_of, packages):
    """Each library of the runtime: its Debian package, upstream version,
    package URL and the sections of the notices of its objects."""
    distro, distro_version = os_release()
    if not distro_version:
        raise Refused("the SBOM names the Debian release of the runtime's packages, which "
                      "/etc/os-release does not give")
    runtime = {}
    for library in dict.fromkeys(row[2] for row in table.rows):
        files = {row[0].split("(")[0] for row in table.rows if row[2] == library}
        owners = {owner_of[os.path.realpath(path)] for path in linker_map.loads
                  if os.path.basename(path) in files}
        if len(owners) != 1:
            raise Refused(f"the files of {library} ({', '.join(sorted(files))}) come from "
                          f"{len(owners)} Debian packages, not one: {', '.join(sorted(owners))}")
        owner = owners.pop()
        package, arch, version, _ = packages.info[owner]
        upstream = re.sub(r"^[0-9]+:", "", version).rpartition("-")[0] or version
        purl = (f"pkg:deb/{distro}/{package.replace('+', '%2B')}@{version.replace('+', '%2B')}"
                f"?arch={arch}&distro={distro}-{distro_version}")
        sections = {row[3] for row in table.rows if row[2] == library
                    and any(row[1].match(obj) for obj in linker_map.linked)}
        runtime[library] = (package, upstream, purl, sections)
    return runtime


def install(args, stage):
    output_of(args.cmake, "--install", args.build, "--config", args.config, "--prefix", str(stage))
    if not (stage / "parity_report.exe").is_file():
        raise Refused(f"`cmake --install {args.build}` installs no parity_report.exe at its top")


def make_mode(args):
    signing = Signing(os.environ)
    sources = Sources(args.source, args.project_version, need_git=True)
    if sources.version != args.version:
        raise Refused(f"this build was configured as version {args.version}, and its sources now "
                      f"build {sources.version}: configure it again (cmake --preset windows-x64)")
    epoch, origin = source_date_epoch(sources)
    launcher = [word for word in args.launcher.split(";") if word]
    if launcher:
        raise Refused(f"the compiler runs behind the launcher {' '.join(launcher)}, which the "
                      "buildinfo cannot name: configure without CMAKE_CXX_COMPILER_LAUNCHER")

    table = Table(args.table)
    linker_map = LinkerMap(args.map, args.build)
    notices_data, _ = notice_sections(args.notices)
    if args.toolchain != table.toolchain:
        raise Refused(f"the notices speak for {table.toolchain}, and this build's toolchain is "
                      f"{args.toolchain}: they were not checked against what the .exe holds. Read "
                      f"the licences of what it links and update {table.path.name} and "
                      f"{Path(args.notices).name} for it")
    stamp = Path(args.stamp)
    if not stamp.exists() or stamp.read_text().strip() != notices_stamp(table, notices_data, linker_map,
                                                                         args.toolchain):
        raise Refused("the test notices_cover_what_is_linked has not passed on this build as it is: "
                      "run the tests (ctest --preset windows-x64) and make the release again")

    packages = Packages()
    depends = BUILD_DEPENDS + (SIGNING_DEPENDS if signing.used else ())
    allowed = packages.closure(depends)
    build = Path(args.build)
    name = f"parity_report-{sources.version}-win64"
    work = Path(tempfile.mkdtemp(prefix=".release-", dir=build))
    try:
        stage = work / name
        install(args, stage)
        exe = stage / "parity_report.exe"
        unsigned_data = exe.read_bytes()
        # osslsigncode is checked before it runs, as the build's programs are.
        shipped = Shipped(allowed)
        shipped.check(signing.programs())
        signature = exe_as_shipped(exe, signing, work)
        signature_note(stage, signature is not None)
        exe_data = exe.read_bytes()
        zip_data = zip_of(stage, epoch)

        used = files_used(args, linker_map, shipped, sources.git if sources.checkout else None,
                          signing.programs())
        owner_of = shipped.check(used)
        runtime = runtime_libraries(table, linker_map, owner_of, packages)

        files = published_files(
            name, zip_data,
            buildinfo(args, sources, epoch, f"{name}.zip", zip_data, exe_data, unsigned_data,
                      signature and (signature_name(name), signature), packages, depends, allowed),
            sbom(args, sources, name, zip_data, exe_data, epoch, table, linker_map, runtime),
            signature)
        for file, data in files.items():
            (work / file).write_bytes(data)
        # The modules that Python loaded since the files were checked.
        shipped.check({path: what for path, what in python_modules().items()
                       if path not in used and not path.startswith(own_folders(args))})
        put_in_place(work, build, list(files))
        # An unsigned release has no signature: an earlier one's goes.
        if signature is None:
            (build / signature_name(name)).unlink(missing_ok=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    when = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(epoch))
    print(f"ok: made the release {name}, its .exe "
          + ("signed" if signature is not None else "not signed")
          + f", its entries dated {epoch} ({when}), from {origin}:")
    for file in files:
        print(f"  {build / file}")
    return 0


def buildinfo(args, sources, epoch, zip_name, zip_data, exe_data, unsigned_data, signature,
              packages, depends, allowed):
    """After Debian's .buildinfo files: what a rebuild needs to give the
    same bytes, and their hashes."""
    if sources.commit:
        commit = sources.commit + (" with uncommitted changes" if sources.changed else "")
    else:
        commit = "unknown: built from a source tree that is not a git checkout"
    debian_release = Path("/etc/debian_version").read_text().strip()
    listed = [(zip_name, zip_data), ("parity_report.exe", exe_data)] + ([signature] if signature else [])
    checksums = "".join(f" {sha256_of(data)} {len(data)} {file}\n" for file, data in listed)
    if signature:
        signed = (f"Signed: yes: Authenticode, SHA-256, timestamped; the signature is {signature[0]}\n"
                  f"Unsigned-Checksums-Sha256:\n {sha256_of(unsigned_data)} {len(unsigned_data)} "
                  "parity_report.exe\n")
    else:
        signed = "Signed: no\n"
    flags = "".join(f" {flag}\n" for flag in args.flag)
    installed = ",\n".join(f" {packages.shown(key)} (= {packages.info[key][2]})"
                           for key in sorted(allowed, key=packages.shown))
    return (f"Format: 1.0\n"
            f"Source: parity_report\n"
            f"Version: {sources.version}\n"
            f"Commit: {commit}\n"
            f"Source-Date-Epoch: {epoch}\n"
            f"Build-Origin: Debian\n"
            f"Build-Debian-Release: {debian_release}\n"
            f"Build-Architecture: {packages.native}\n"
            f"Build-Depends: {', '.join(depends)}\n"
            f"Build-Flags:\n{flags}"
            f"{signed}"
            f"Checksums-Sha256:\n{checksums}"
            f"Installed-Build-Depends:\n{installed}\n")


def put_in_place(work, build, files):
    """Moves FILES from WORK into BUILD, all or none: an earlier release's
    file of the same name is kept aside in WORK until every one is in."""
    kept, placed = [], []
    try:
        for file in files:
            if (build / file).exists():
                os.link(build / file, work / f"{file}.earlier")
                kept.append(file)
        for file in files:
            os.replace(work / file, build / file)
            placed.append(file)
    except OSError as error:
        for file in placed:
            if file in kept:
                os.replace(work / f"{file}.earlier", build / file)
            else:
                (build / file).unlink(missing_ok=True)
        raise Refused(f"cannot put the release into {build}: {error}") from error


def main():
    parser = argparse.ArgumentParser(prog="release.py", description=__doc__.split("\n\n")[0])
    modes = parser.add_subparsers(dest="mode", required=True)

    version = modes.add_parser("version", help="print the version that the sources build")
    version.add_argument("--source", required=True, help="the source tree")
    version.add_argument("--project-version", required=True, help="the version of project()")

    notices = modes.add_parser("notices", help="check the notices against the linker map")
    make = modes.add_parser("make", help="make the release")
    for mode in (notices, make):
        mode.add_argument("--map", required=True, help="the linker map of parity_report.exe")
        mode.add_argument("--table", required=True, help="windows/runtime.txt")
        mode.add_argument("--notices", required=True, help="windows/THIRD-PARTY-NOTICES.txt")
        mode.add_argument("--toolchain", required=True, help="the build's toolchain, as the table names one")
        mode.add_argument("--stamp", required=True, help="the file that the passing test writes")
    notices.add_argument("--own", required=True, help="the build tree, whose objects are the program's")
    make.add_argument("--source", required=True, help="the source tree")
    make.add_argument("--build", required=True, help="the build tree, where the release goes")
    make.add_argument("--config", required=True, help="the configuration to install")
    make.add_argument("--project-version", required=True, help="the version of project()")
    make.add_argument("--version", required=True, help="the version that the build was configured with")
    make.add_argument("--description", required=True, help="project()'s description")
    make.add_argument("--cxx", required=True, help="the C++ compiler")
    make.add_argument("--cxx-standard", required=True, help="its option for the C++ standard")
    make.add_argument("--sources", nargs="+", required=True, help="the program's C++ sources")
    make.add_argument("--rc", required=True, help="the resource compiler")
    make.add_argument("--rc-source", required=True, help="the version resource's .rc file")
    make.add_argument("--make", required=True, help="the build tool")
    make.add_argument("--cmake", required=True, help="CMake")
    make.add_argument("--launcher", default="", help="the compiler's launcher, if any, as a CMake list")
    make.add_argument("--flag", action="append", default=[], help="NAME=VALUE, a setting of the build")
    check_depends = modes.add_parser("check-depends", help="compare this machine's packages with a "
                                     "buildinfo's Installed-Build-Depends")
    check_depends.add_argument("buildinfo", help="the release's .buildinfo file")
    args = parser.parse_args()
    try:
        return {"version": version_mode, "notices": notices_mode, "make": make_mode,
                "check-depends": check_depends_mode}[args.mode](args)
    except Refused as error:
        print(f"release: {error}", file=sys.stderr)
        if args.mode == "make":
            print("release: no release was made; the files of an earlier one are as they were",
                  file=sys.stderr)
        return 1
    except OSError as error:
        where = f" {error.filename}" if error.filename else ""
        print(f"release: cannot write or read{where}: {error.strerror or error}", file=sys.stderr)
        if args.mode == "make":
            print("release: no release was made; the files of an earlier one are as they were",
                  file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
