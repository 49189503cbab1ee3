"""Packaged data: the excipient reference table and the engineering tables of the thermal suites.

``excipient_properties.csv`` is read by the freeze-drying reference module;
the tables under ``thermal/`` are served by
:mod:`velanor.data.thermal_data_loader`.
"""
