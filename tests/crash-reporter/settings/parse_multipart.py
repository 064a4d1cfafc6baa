# Reads "Content-Type: ..." + body from stdin with the standard library's MIME parser and prints one JSON
# object per part: name, filename, content type and the payload as hex.
import email.parser
import email.policy
import json
import sys

raw = sys.stdin.buffer.read()
content_type, _, body = raw.partition(b"\n")
message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
    b"Content-Type: " + content_type.strip() + b"\r\n\r\n" + body)
if not message.is_multipart():
    sys.exit("not multipart")
print(json.dumps({"defects": len(message.defects)}))
for part in message.iter_parts():
    print(json.dumps({
        "name": part.get_param("name", header="content-disposition"),
        "filename": part.get_filename(),
        "type": part.get_content_type(),
        "cte": part.get("Content-Transfer-Encoding"),
        "hex": part.get_payload(decode=True).hex(),
    }))
