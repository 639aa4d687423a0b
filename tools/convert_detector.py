"""Turns a YOLO-family ONNX export into a detector file the module's Predictor loads.

    python tools/convert_detector.py IN.onnx OUT.onnx [--iou 0.45] [--rows 100] [--score 0.25]
                                     [--class-ids 0,3,5] [--agnostic]

Input: a detection model of the YOLOv8/v9/v11 export layout: one float32 input of shape
(1, 3, 640, 640) (batch, height and width may be dynamic) taking RGB planes in 0..1, and one
output of shape (1, 4 + C, N): per anchor the box centre x, y, width and height in input
pixels, then C class scores, without NMS.

Output: the same network, untouched, with its decoding appended in the graph from standard ONNX
operators, so that the file meets the module's model contract:

- input "images" (an Identity feeds the original input when that had another name);
- first (and only) output "output", float32 (1, rows, 6): rows (x_min, y_min, x_max, y_max,
  confidence, class id), best first. Per anchor the class is the arg-max of its scores and the
  confidence that score; anchors scoring at or below --score are dropped; NonMaxSuppression
  runs per class (--agnostic: over all classes) with the IoU threshold --iou on the unclipped
  corners; the kept boxes are clipped to the 640 x 640 window, and the best --rows of them fill
  the table.
  Rows that no detection fills are zeros with confidence -1, below any threshold.

The class id of a row is the arg-max index, or --class-ids[index] when a table is given (the
tracker itself gives meaning to some class ids; see README "Model contract").

Needs only `onnx` and NumPy; ONNX Runtime (a dependency of the module) checks the result and
resolves a dynamic output shape.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np
from atomic import write_atomic

SIDE = 640
INPUT_NAME = "images"
OUTPUT_NAME = "output"
MIN_OPSET = 11  # Clip with tensor bounds, GatherElements, TopK with k as an input
PAD_CONFIDENCE = -1.0
PREFIX = "contract_decode/"


class LayoutError(Exception):
    """The model is not of a layout this tool converts; the message says what was found."""


def _onnx():
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    return onnx, TensorProto, helper, numpy_helper


def _dims(value_info):
    """Shape of a graph input/output as ints, None for a dynamic or unknown axis; None when
    the rank itself is unknown."""
    tensor = value_info.type.tensor_type
    if not tensor.HasField("shape"):
        return None
    return [
        d.dim_value if d.HasField("dim_value") and d.dim_value > 0 else None
        for d in tensor.shape.dim
    ]


def _show(dims):
    return "(" + ", ".join("?" if d is None else str(d) for d in dims) + ")"


def _default_opset(model):
    for entry in model.opset_import:
        if entry.domain in ("", "ai.onnx"):
            return entry.version
    return 0


def _real_inputs(graph):
    initialised = {i.name for i in graph.initializer}
    return [i for i in graph.input if i.name not in initialised]


def check_input(model):
    """The one image input: float32, (1, 3, 640, 640) with batch, height and width allowed to
    be dynamic."""
    onnx, TensorProto, _, _ = _onnx()
    inputs = _real_inputs(model.graph)
    if len(inputs) != 1:
        raise LayoutError(
            f"expected one input (the image), found {len(inputs)}: "
            f"{', '.join(i.name for i in inputs)}"
        )
    [image] = inputs
    elem = image.type.tensor_type.elem_type
    if elem != TensorProto.FLOAT:
        raise LayoutError(
            f"input '{image.name}' holds {TensorProto.DataType.Name(elem)}; the "
            "module feeds float32 (export the model without half precision)"
        )
    dims = _dims(image)
    wanted = [1, 3, SIDE, SIDE]
    if (
        dims is None
        or len(dims) != 4
        or any(d is not None and d != w for d, w in zip(dims, wanted))
        or dims[1] is None
    ):
        shown = "of unknown rank" if dims is None else _show(dims)
        raise LayoutError(
            f"input '{image.name}' has shape {shown}; the module feeds "
            "(1, 3, 640, 640) RGB planes (export with imgsz=640)"
        )
    return image


def output_shape(model, data):
    """The static shape of the first output; dynamic axes are found by running the model once
    on a zero image."""
    [first, *_] = model.graph.output
    dims = _dims(first)
    if dims is not None and None not in dims:
        return dims
    import onnxruntime as ort

    session = ort.InferenceSession(data, providers=["CPUExecutionProvider"])
    name = session.get_inputs()[0].name
    result = session.run([first.name], {name: np.zeros((1, 3, SIDE, SIDE), np.float32)})[0]
    return list(result.shape)


def check_output(model, data):
    """(C, N) of the one output (1, 4 + C, N)."""
    onnx, TensorProto, _, _ = _onnx()
    outputs = model.graph.output
    if len(outputs) != 1:
        raise LayoutError(
            f"expected one output (1, 4 + C, N), found {len(outputs)}: "
            f"{', '.join(o.name for o in outputs)} (segmentation and pose models "
            "are not converted)"
        )
    [out] = outputs
    elem = out.type.tensor_type.elem_type
    if elem != TensorProto.FLOAT:
        raise LayoutError(
            f"output '{out.name}' holds {TensorProto.DataType.Name(elem)}; expected float32"
        )
    dims = output_shape(model, data)
    if len(dims) != 3 or dims[0] != 1:
        raise LayoutError(f"output '{out.name}' has shape {_show(dims)}; expected (1, 4 + C, N)")
    _, channels, anchors = dims
    if anchors == 6 and channels > anchors:
        raise LayoutError(
            f"output '{out.name}' has shape {_show(dims)}: rows of 6 values look "
            "already decoded (corners, score, class after NMS); such a model may "
            "meet the contract as it is (README, 'Model contract')"
        )
    if channels < 5 or anchors <= channels:
        raise LayoutError(
            f"output '{out.name}' has shape {_show(dims)}; expected (1, 4 + C, N) "
            "with the 4 box values and C class scores along axis 1 and more "
            "anchors N than that (a (1, N, 4 + C) or (1, N, 5 + C) export with "
            "objectness is not this layout)"
        )
    return channels - 4, anchors


def convert(model, *, iou=0.45, rows=100, score=0.25, class_ids=None, agnostic=False):
    """A new model: `model`'s graph with the contract decoding appended (see the module
    docstring). Raises LayoutError for a model of another layout."""
    onnx, TensorProto, helper, numpy_helper = _onnx()
    if not 0.0 <= iou <= 1.0:
        raise ValueError(f"--iou must lie in 0..1, got {iou}")
    if not 0.0 <= score <= 1.0:
        raise ValueError(f"--score must lie in 0..1, got {score}")
    if rows < 1:
        raise ValueError(f"--rows must be at least 1, got {rows}")
    opset = _default_opset(model)
    if opset < MIN_OPSET:
        raise LayoutError(
            f"the model uses ONNX opset {opset}; the decoding needs opset "
            f"{MIN_OPSET} or newer (export with opset>={MIN_OPSET})"
        )
    data = model.SerializeToString()
    image = check_input(model)
    classes, _ = check_output(model, data)
    if class_ids is not None and len(class_ids) != classes:
        raise ValueError(f"--class-ids names {len(class_ids)} classes, the model scores {classes}")

    converted = onnx.ModelProto()
    converted.CopyFrom(model)
    graph = converted.graph
    taken = {n for node in graph.node for n in (*node.input, *node.output, node.name)}
    taken |= {i.name for i in graph.initializer} | {i.name for i in graph.input}
    if any(n.startswith(PREFIX) for n in taken):
        raise LayoutError(f"the model already holds '{PREFIX}' nodes; it was converted before")
    [raw_output] = graph.output
    raw = raw_output.name
    # The module reads the first output whatever its name; "output" unless the network took it.
    output_name = OUTPUT_NAME if OUTPUT_NAME not in taken else PREFIX + OUTPUT_NAME

    nodes, inits = [], []

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), PREFIX + name))
        return PREFIX + name

    def node(op, inputs, name, outputs=None, **attrs):
        outs = outputs or [PREFIX + name]
        nodes.append(helper.make_node(op, inputs, outs, name=PREFIX + name, **attrs))
        return outs[0] if len(outs) == 1 else outs

    def take(x, start, end, axis, name):
        return node(
            "Slice",
            [
                x,
                const(name + ".start", [start], np.int64),
                const(name + ".end", [end], np.int64),
                const(name + ".axis", [axis], np.int64),
            ],
            name,
        )

    # The module binds its tensor to "images"; a model with another input name reads it
    # through an Identity, which leaves every original node as it was.
    new_input = None
    if image.name != INPUT_NAME:
        if INPUT_NAME in taken:
            raise LayoutError(
                f"the model's input is '{image.name}' but '{INPUT_NAME}' names another tensor of it"
            )
        new_input = helper.make_tensor_value_info(INPUT_NAME, TensorProto.FLOAT, [1, 3, SIDE, SIDE])
        graph.node.insert(
            0, helper.make_node("Identity", [INPUT_NAME], [image.name], name=PREFIX + "input")
        )

    # Per anchor: box (cx, cy, w, h) and the class scores, from (1, 4 + C, N).
    centre = take(raw, 0, 2, 1, "centre")  # (1, 2, N)
    size = take(raw, 2, 4, 1, "size")
    scores = take(raw, 4, 4 + classes, 1, "scores")  # (1, C, N)
    half = node("Mul", [size, const("half", 0.5)], "half_size")
    corners = node(
        "Concat",
        [node("Sub", [centre, half], "top_left"), node("Add", [centre, half], "bottom_right")],
        "corners",
        axis=1,
    )
    boxes = node("Transpose", [corners], "boxes", perm=[0, 2, 1])  # (1, N, 4)
    best = node("ArgMax", [scores], "class_index", axis=1, keepdims=1)  # (1, 1, N) int64
    confidence = node("GatherElements", [scores, best], "confidence", axis=1)  # (1, 1, N)
    if agnostic:
        nms_scores = confidence
    else:
        # Each anchor competes only within its arg-max class: its other scores are masked
        # out, so the per-class NonMaxSuppression sees every anchor once.
        class_range = const("class_range", np.arange(classes).reshape(1, classes, 1), np.int64)
        own = node("Equal", [class_range, best], "own_class")
        nms_scores = node("Where", [own, scores, const("masked", -1.0)], "class_scores")
    selected = node(
        "NonMaxSuppression",
        [
            boxes,
            nms_scores,
            const("max_per_class", [rows], np.int64),
            const("iou", [iou]),
            const("score", [score]),
        ],
        "selected",
    )  # (M, 3)
    anchor = node(
        "Reshape", [take(selected, 2, 3, 1, "anchor_col"), const("flat", [-1], np.int64)], "anchor"
    )  # (M,)

    flat_boxes = node("Reshape", [boxes, const("box_rows", [-1, 4], np.int64)], "flat_boxes")
    kept_boxes = node("Gather", [flat_boxes, anchor], "kept_boxes", axis=0)  # (M, 4)
    kept_boxes = node("Clip", [kept_boxes, const("lo", 0.0), const("hi", float(SIDE))], "clipped")
    flat_conf = node("Reshape", [confidence, "contract_decode/flat"], "flat_confidence")
    kept_conf = node("Gather", [flat_conf, anchor], "kept_confidence", axis=0)  # (M,)
    flat_class = node("Reshape", [best, "contract_decode/flat"], "flat_class")
    kept_class = node("Gather", [flat_class, anchor], "kept_class", axis=0)
    if class_ids is not None:
        table = const("class_ids", np.asarray(class_ids, np.float32))
        kept_class = node("Gather", [table, kept_class], "class_id", axis=0)
    else:
        kept_class = node("Cast", [kept_class], "class_id", to=TensorProto.FLOAT)

    # The kept rows followed by `rows` padding rows (confidence -1, below every kept score),
    # then the best `rows` of these: best first, padded, whatever the number kept (per-class
    # NMS may keep up to `rows` per class).
    column = const("column", [-1, 1], np.int64)
    table = node(
        "Concat",
        [
            kept_boxes,
            node("Reshape", [kept_conf, column], "conf_col"),
            node("Reshape", [kept_class, column], "class_col"),
        ],
        "table",
        axis=1,
    )  # (M, 6)
    padding = np.zeros((rows, 6), np.float32)
    padding[:, 4] = PAD_CONFIDENCE
    padded = node("Concat", [table, const("padding", padding)], "padded", axis=0)
    padded_conf = node(
        "Concat", [kept_conf, const("padding_conf", padding[:, 4])], "padded_conf", axis=0
    )
    order = node(
        "TopK",
        [padded_conf, const("rows", [rows], np.int64)],
        "top",
        outputs=[PREFIX + "top_conf", PREFIX + "top"],
        axis=0,
        largest=1,
        sorted=1,
    )[1]
    best_rows = node("Gather", [padded, order], "best_rows", axis=0)  # (rows, 6)
    node(
        "Reshape",
        [best_rows, const("shape", [1, rows, 6], np.int64)],
        "output",
        outputs=[output_name],
    )

    graph.node.extend(nodes)
    graph.initializer.extend(inits)
    if new_input is not None:
        graph.input.remove(image)
        graph.input.insert(0, new_input)
    del graph.output[:]
    graph.output.append(helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, rows, 6]))
    meta = {
        "contract_decoding": f"tools/convert_detector.py iou={iou} rows={rows} "
        f"score={score} agnostic={agnostic}",
        "contract_raw_output": raw,
    }
    for key, value in meta.items():
        entry = converted.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(converted)
    return converted


def self_check(model, rows):
    """Runs the converted model once on a zero image and checks the output table's form."""
    import onnxruntime as ort

    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    [inp] = session.get_inputs()
    table = session.run(None, {inp.name: np.zeros((1, 3, SIDE, SIDE), np.float32)})[0]
    if inp.name != INPUT_NAME or table.shape != (1, rows, 6) or table.dtype != np.float32:
        raise AssertionError(f"converted model gives {table.dtype} {table.shape} from '{inp.name}'")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("source", metavar="IN.onnx")
    parser.add_argument("target", metavar="OUT.onnx")
    parser.add_argument(
        "--iou",
        type=float,
        default=0.45,
        help="NMS IoU threshold: a box overlapping a better one of its class by "
        "more than this is dropped (default 0.45)",
    )
    parser.add_argument(
        "--rows", type=int, default=100, help="fixed row count of the output table (default 100)"
    )
    parser.add_argument(
        "--score",
        type=float,
        default=0.25,
        help="anchors scoring at or below this never reach the table; keep it "
        "below the tracker's conf_threshold (default 0.25)",
    )
    parser.add_argument("--class-ids", help="class id per class index, comma-separated")
    parser.add_argument("--agnostic", action="store_true", help="NMS across classes")
    args = parser.parse_args(argv)
    onnx, *_ = _onnx()
    class_ids = None
    if args.class_ids:
        try:
            class_ids = [int(v) for v in args.class_ids.split(",")]
        except ValueError:
            parser.error(f"--class-ids: expected integers like 0,3,5, got '{args.class_ids}'")
    try:
        model = onnx.load(args.source)
    except Exception as exc:  # protobuf and file errors alike
        raise SystemExit(f"error: {args.source}: not a readable ONNX model ({exc})") from None
    try:
        converted = convert(
            model,
            iou=args.iou,
            rows=args.rows,
            score=args.score,
            class_ids=class_ids,
            agnostic=args.agnostic,
        )
    except (LayoutError, ValueError) as exc:
        raise SystemExit(f"error: {args.source}: {exc}") from None
    self_check(converted, args.rows)
    write_atomic(args.target, converted.SerializeToString())
    print(
        f"wrote {args.target}: input '{INPUT_NAME}' (1, 3, 640, 640), output "
        f"'{converted.graph.output[0].name}' (1, {args.rows}, 6); NMS IoU {args.iou}, "
        f"score {args.score}"
        f"{', class-agnostic' if args.agnostic else ''}"
    )


if __name__ == "__main__":
    sys.exit(main())
