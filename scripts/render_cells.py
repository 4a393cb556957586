"""The picture scripts/render_cells draws: pvpython render_cells.py CELLS.vtp PICTURE.png [ARRAY]."""

import sys

import numpy as np
from paraview import servermanager as sm
from paraview.simple import (ColorBy, CreateView, GetColorTransferFunction, Glyph, OpenDataFile, ResetCamera,
                             SaveScreenshot, Show)
from vtk.numpy_interface import dataset_adapter as dsa

source, picture = sys.argv[1:3]
array = sys.argv[3] if len(sys.argv) > 3 else "volume"
cells = OpenDataFile(source)
cells.UpdatePipeline()
data = dsa.WrapDataObject(sm.Fetch(cells))
if array not in data.PointData.keys():
    sys.exit("render_cells: %s has no point array %s (it has %s)" % (source, array, ", ".join(data.PointData.keys())))
values = np.asarray(data.PointData[array])
if "boundary" in data.PointData.keys() and np.any(np.asarray(data.PointData["boundary"]) == 0):
    values = values[np.asarray(data.PointData["boundary"]) == 0]

view = CreateView("RenderView")
view.ViewSize = [900, 700]
view.OrientationAxesVisibility = 1
spheres = Glyph(Input=cells, GlyphType="Sphere")
spheres.ScaleArray = ["POINTS", "radius"]
spheres.ScaleFactor = 2.0
spheres.GlyphMode = "All Points"
shown = Show(spheres, view)
ColorBy(shown, ("POINTS", array))
# The cells' own range, past the few that reach far up (the top of a bed).
low, high = np.percentile(values, [1, 99])
GetColorTransferFunction(array).RescaleTransferFunction(float(low), float(high))
shown.SetScalarBarVisibility(view, True)
view.CameraPosition = [1, -1.2, 0.8]
view.CameraFocalPoint = [0, 0, 0]
view.CameraViewUp = [0, 0, 1]
ResetCamera(view)
SaveScreenshot(picture, view, ImageResolution=[900, 700])
