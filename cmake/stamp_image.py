"""Gives a linked image a TimeDateStamp of its own: the first four bytes of
the SHA-256 of the image with its stamp and checksum fields zeroed, then the
checksum recomputed. GNU ld leaves 0 (--no-insert-timestamp) so that builds
are reproducible, but a symbol server keys an image by its stamp and its
SizeOfImage, so two images with 0 and the same size would share a key. A hash
keeps the build reproducible and the key unique, as lld-link's /Brepro does.
    stamp_image.py IMAGE
"""
import hashlib
import sys

import pefile

path = sys.argv[1]
pe = pefile.PE(path)
pe.FILE_HEADER.TimeDateStamp = 0
pe.OPTIONAL_HEADER.CheckSum = 0
digest = hashlib.sha256(pe.write()).digest()
pe.FILE_HEADER.TimeDateStamp = int.from_bytes(digest[:4], "little")
pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
pe.write(path)
