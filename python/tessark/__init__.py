"""Coloured point clouds in an octree: build, render, save and load."""

from _tessark import Node

__all__ = ["Node"]
