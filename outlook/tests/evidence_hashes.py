#!/usr/bin/env python3
"""Hashes of mailbox files computed apart from the program, for its tests to compare with.

files DIR   every regular file below DIR: its SHA-256 and MD5, and the SHA-256 of each
            attachment's decoded bytes (null when the message holds an attached message,
            which is hashed as the program writes it out)
mbox FILE   the messages of an mbox file: the bytes after each "From " line up to the empty
            line before the next one (at the end of the file, a last empty line is no part
            of the message either), ">From " quoting as in the file
whole FILE  the file as a whole: its size, SHA-256 and MD5
"""
import email
import email.policy
import hashlib
import json
import os
import sys


def digests(data):
    return {"sha256": hashlib.sha256(data).hexdigest(), "md5": hashlib.md5(data).hexdigest()}


def attachments(data):
    msg = email.message_from_bytes(data, policy=email.policy.compat32)
    out = []
    for part in msg.walk():
        if part.get_content_maintype() == "message":
            return None
        if part.is_multipart():
            continue
        if part.get_filename():
            out.append(hashlib.sha256(part.get_payload(decode=True) or b"").hexdigest())
    return out


def files(root):
    out = []
    for here, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(here, name)
            with open(path, "rb") as f:
                data = f.read()
            d = digests(data)
            d["path"] = os.path.relpath(path, root)
            d["attachments"] = attachments(data)
            out.append(d)
    return out


def mbox(path):
    with open(path, "rb") as f:
        data = f.read()
    # (offset of a separating "From " line, offset just after it)
    seps = []
    offset = 0
    previous_blank = True
    for line in data.splitlines(keepends=True):
        if line.startswith(b"From ") and previous_blank:
            seps.append((offset, offset + len(line)))
        previous_blank = line in (b"\n", b"\r\n")
        offset += len(line)
    out = []
    for k, (_, start) in enumerate(seps):
        if k + 1 < len(seps):
            body = data[start:seps[k + 1][0] - 1]  # less the empty line before the next
        else:
            body = data[start:]
            if body.endswith(b"\n\n"):
                body = body[:-1]
        out.append(digests(body))
    return out


if __name__ == "__main__":
    mode, target = sys.argv[1], sys.argv[2]
    if mode == "whole":
        with open(target, "rb") as f:
            data = f.read()
        json.dump(dict(digests(data), size=len(data)), sys.stdout)
    else:
        json.dump(files(target) if mode == "files" else mbox(target), sys.stdout)
