// The four kinds in the order of the kind choice: the label (also a new
// filter's name), the pane and each field with its control and default.
export const FILTER_KINDS = [
  {
    type: 'chroma_key', label: 'Chroma Key', pane: 'chromaKeyConfig', fields: [
      { key: 'color', control: 'fChromaColor', parse: 'color', fallback: '#00ff00' },
      { key: 'tolerance', control: 'fChromaTol', parse: 'number', fallback: 0.4 },
      { key: 'feather', control: 'fChromaFeather', parse: 'number', fallback: 0.1 },
    ],
  },
  {
    type: 'color_correction', label: 'Color Correction', pane: 'colorCorrConfig', fields: [
      { key: 'brightness', control: 'fBrightness', parse: 'number', fallback: 0 },
      { key: 'contrast', control: 'fContrast', parse: 'number', fallback: 1 },
      { key: 'saturation', control: 'fSaturation', parse: 'number', fallback: 1 },
      { key: 'hue_shift', control: 'fHueShift', parse: 'number', fallback: 0 },
    ],
  },
  {
    type: 'sharpen', label: 'Sharpen', pane: 'sharpenConfig', fields: [
      { key: 'strength', control: 'fSharpenStr', parse: 'number', fallback: 1 },
    ],
  },
  {
    type: 'blur', label: 'Blur', pane: 'blurConfig', fields: [
      { key: 'radius', control: 'fBlurRadius', parse: 'whole', fallback: 4 },
    ],
  },
];

export const filterKindOf = (type) => FILTER_KINDS.find((k) => k.type === type) || null;
