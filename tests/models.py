"""Tiny ONNX detector models, built with the `onnx` package, that stand in for the real model files.

Both take the model's input "images" (float32, 1x3x640x640) and return one output of rows
(x_min, y_min, x_max, y_max, confidence, class id).
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Old enough for any ONNX Runtime the project supports.
OPSET = 17
IR_VERSION = 8

FP32 = "pelmox_fp32.onnx"
INT8 = "pelmox_int8.onnx"


def _model(nodes, initializers, output_shape):
    graph = helper.make_graph(
        nodes,
        "detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, output_shape)],
        initializer=initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model.SerializeToString()


def table_model(rows):
    """Returns `rows` (N x 6) as a (1, N, 6) output whatever the input (input * 0 + table)."""
    table = np.asarray(rows, dtype=np.float32).reshape(1, -1, 6)
    nodes = [
        helper.make_node("ReduceMax", ["images"], ["peak"], keepdims=0),
        helper.make_node("Mul", ["peak", "zero"], ["nothing"]),
        helper.make_node("Add", ["table", "nothing"], ["output"]),
    ]
    initializers = [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(np.array(0, dtype=np.float32), "zero"),
    ]
    return _model(nodes, initializers, list(table.shape))


def probe_model():
    """One row per input plane: the plane's first six values of row 0, scaled back to bytes.

    Row c is images[0, c, 0, 0:6] * 255 + 0.25, so a pixel row whose bytes are chosen as
    corners, confidence and class id decodes to a record that names the plane it came from.
    The 0.25 keeps truncation on the byte value despite the float rounding of byte / 255.
    """
    nodes = [
        helper.make_node("Slice", ["images", "starts", "ends"], ["corner"]),
        helper.make_node("Reshape", ["corner", "shape"], ["rows"]),
        helper.make_node("Mul", ["rows", "scale"], ["scaled"]),
        helper.make_node("Add", ["scaled", "offset"], ["output"]),
    ]
    initializers = [
        numpy_helper.from_array(np.array([0, 0, 0, 0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([1, 3, 1, 6], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1, 3, 6], dtype=np.int64), "shape"),
        numpy_helper.from_array(np.array(255, dtype=np.float32), "scale"),
        numpy_helper.from_array(np.array(0.25, dtype=np.float32), "offset"),
    ]
    return _model(nodes, initializers, [1, 3, 6])
