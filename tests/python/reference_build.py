"""The octree build done the slow, obvious way, with the project's stop rules."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

MAX_DEPTH = 64  # Node::max_depth: a node this many levels below the root never splits


@dataclass
class RefNode:
    """One node of the reference tree; rows are the input rows it holds, in the order it holds them."""

    min_vertex: tuple
    max_vertex: tuple
    rows: list
    children: list = field(default_factory=list)


def reference_build(limit: int, points) -> RefNode:
    """The root of the tree a build of these positions must make.

    Positions are told apart by their bits, so -0.0 differs from 0.0 and NaNs
    differ by payload. The box of no positions is the zero box.
    """
    blocks = [p.tobytes() for p in np.ascontiguousarray(points, dtype="<f8").reshape(-1, 3)]
    pts = [tuple(float(v) for v in row) for row in np.asarray(points, dtype=np.float64).reshape(-1, 3)]
    if not pts:
        lo = hi = (0.0, 0.0, 0.0)
    else:
        lo, hi = list(pts[0]), list(pts[0])
        for p in pts:
            for a in range(3):
                if p[a] < lo[a]:
                    lo[a] = p[a]
                if p[a] > hi[a]:
                    hi[a] = p[a]

    def split(lo, hi, rows, depth):
        if len(rows) <= limit or depth >= MAX_DEPTH or len({blocks[r] for r in rows}) == 1:
            return RefNode(tuple(lo), tuple(hi), rows)
        h = [(hi[a] - lo[a]) * 0.5 for a in range(3)]
        c = [(hi[a] + lo[a]) * 0.5 for a in range(3)]
        octants = [[] for _ in range(8)]
        for r in rows:
            octants[sum(1 << a for a in range(3) if pts[r][a] - c[a] > 0)].append(r)
        children = []
        for k, members in enumerate(octants):
            if members:
                b = [float((k >> a) & 1) for a in range(3)]
                children.append(split([lo[a] + b[a] * h[a] for a in range(3)],
                                      [hi[a] - (1.0 - b[a]) * h[a] for a in range(3)], members, depth + 1))
        return RefNode(tuple(lo), tuple(hi), [], children)

    return split(lo, hi, list(range(len(pts))), 0)


def preorder(node: RefNode) -> list[RefNode]:
    """The nodes in depth-first pre-order, the order a saved file holds them."""
    out = [node]
    for child in node.children:
        out += preorder(child)
    return out
