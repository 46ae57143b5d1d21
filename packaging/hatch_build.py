"""Puts the prebuilt vortan binary into the wheel and tags the wheel for it.

The binary named by VORTAN_WHEEL_BINARY becomes the wheel's script
(`vortan-<version>.data/scripts/vortan`), which pip, pipx and uv install into
the environment's bin directory as it is. The platform tag is
`manylinux_<major>_<minor>_<arch>`, where <major>.<minor> is the newest GLIBC_
symbol version the binary refers to (the oldest C library it runs on) and
<arch> comes from its ELF header. A binary that needs any shared library other
than the C library's own is refused: the tag would not be true for it.
"""

import os
import re
import subprocess

from hatchling.builders.hooks.plugin.interface import BuildHookInterface

# The shared objects of the C library itself; manylinux allows these.
C_LIBRARY = re.compile(r"^(libc|libm|libpthread|libdl|librt|libutil|ld-linux[-\w.]*)\.so(\.\d+)*$")
# ELF e_machine values and the wheel's name for each architecture.
ARCHITECTURES = {62: "x86_64", 183: "aarch64"}


def elf_architecture(path: str) -> str:
    with open(path, "rb") as binary:
        header = binary.read(20)
    if header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
        raise RuntimeError(f"{path} is not a 64-bit little-endian ELF program")
    machine = int.from_bytes(header[18:20], "little")
    if machine not in ARCHITECTURES:
        raise RuntimeError(f"{path}: no wheel platform for ELF machine {machine}")
    return ARCHITECTURES[machine]


def objdump(option: str, path: str) -> str:
    return subprocess.run(["objdump", option, path], check=True, capture_output=True,
                          text=True).stdout


def glibc_floor(path: str) -> tuple[int, int]:
    """The newest GLIBC_x.y version among the binary's dynamic symbols."""
    versions = {(int(major), int(minor))
                for major, minor in re.findall(r"\bGLIBC_(\d+)\.(\d+)", objdump("-T", path))}
    if not versions:
        raise RuntimeError(f"{path} refers to no versioned C library symbol")
    return max(versions)


def check_needed_libraries(path: str) -> None:
    needed = re.findall(r"^\s*NEEDED\s+(\S+)", objdump("-p", path), re.M)
    foreign = [name for name in needed if not C_LIBRARY.match(name)]
    if foreign:
        raise RuntimeError(f"{path} needs shared libraries beside the C library: "
                           f"{', '.join(foreign)}; build it with VORTAN_STATIC=ON")


def platform_tag(path: str) -> str:
    check_needed_libraries(path)
    major, minor = glibc_floor(path)
    return f"manylinux_{major}_{minor}_{elf_architecture(path)}"


class VortanBinaryHook(BuildHookInterface):
    PLUGIN_NAME = "custom"

    def initialize(self, version, build_data):
        if self.target_name != "wheel":
            return
        binary = os.environ.get("VORTAN_WHEEL_BINARY", "")
        if not binary or not os.access(binary, os.X_OK):
            raise RuntimeError("VORTAN_WHEEL_BINARY must name the built vortan program "
                               "(`make wheel` sets it)")
        build_data["pure_python"] = False
        build_data["tag"] = f"py3-none-{platform_tag(binary)}"
        data = f"{self.metadata.core.name}-{self.metadata.version}.data"
        build_data["force_include"][os.path.abspath(binary)] = f"{data}/scripts/vortan"
