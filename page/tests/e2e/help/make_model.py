"""A stand-in of the local language model for the help panel's end-to-end test.

It is one of the build's tiny local models (make_models.py, written with python3-onnx under the real
file, input and output names) whose reply is always the same short answer citing the second passage:
"Hello", a blank, one Bengali letter, a blank, a full stop and "[2]". Its six files are then brought
to the model catalogue's exact sizes, so that the program takes the model as downloaded: the JSON and
ONNX files are padded where their formats allow it (white space after the JSON value, the ONNX model's
doc_string), the external weight files are extended (the runtime reads only the ranges the graphs name).
Usage: make_model.py MAKE_MODELS_PY OUT
"""
import os
import runpy
import sys
import types

import onnx

# The catalogue's sizes of the local language model's files.
SIZES = {
    "tokenizer.json": 20_323_105,
    "onnx/embed_tokens_q4.onnx": 858,
    "onnx/decoder_model_merged_q4.onnx": 467_689,
    "onnx/embed_tokens_q4.onnx_data": 430_021_120,
    "onnx/decoder_model_merged_q4.onnx_data": 2_093_692_928,
    "onnx/decoder_model_merged_q4.onnx_data_1": 661_772_800,
}

REPLY = ["\n", "Hello", "\u2581", "<0xE0>", "<0xA6>", "<0xAC>", "<0x20>", ".", "[", "2", "]", "<end_of_turn>"]


def pad_onnx(path, size):
    model = onnx.load(path, load_external_data=False)
    # Grows the text until the file has the size; a step over a length's byte boundary is undone by
    # the next, smaller step.
    k = max(0, size - len(model.SerializeToString()) - 4)
    for _ in range(16):
        model.doc_string = " " * k
        have = len(model.SerializeToString())
        if have == size:
            break
        k += size - have
        if k < 0:
            raise SystemExit(f"{path}: more than {size} bytes already")
    data = model.SerializeToString()
    if len(data) != size:
        raise SystemExit(f"{path}: {len(data)} bytes, not {size}")
    with open(path, "wb") as fh:
        fh.write(data)


def main():
    make = types.SimpleNamespace(**runpy.run_path(sys.argv[1]))
    out = sys.argv[2]
    make.folder(os.path.dirname(out), os.path.basename(out), make.chain(*REPLY))
    for rel, size in SIZES.items():
        path = os.path.join(out, rel)
        have = os.path.getsize(path)
        if have > size:
            raise SystemExit(f"{rel}: {have} bytes, more than {size}")
        if rel.endswith(".onnx"):
            pad_onnx(path, size)
        elif rel.endswith(".json"):
            with open(path, "ab") as fh:
                fh.write(b" " * (size - have))
        else:
            os.truncate(path, size)


if __name__ == "__main__":
    main()
