// Styles shared by the side panel and the connection form.

export const sectionCaptionStyle = {
  fontSize: 11,
  fontWeight: 600,
  textTransform: 'uppercase',
  letterSpacing: '0.05em',
  color: 'var(--text-muted)',
  marginBottom: 12,
  paddingBottom: 8,
  borderBottom: '1px solid var(--border)',
} as const

export const fieldCaptionStyle = {
  display: 'block',
  fontSize: 10,
  color: 'var(--text-muted)',
  textTransform: 'uppercase',
  letterSpacing: '0.04em',
  marginBottom: 3,
} as const

export const inputStyle = {
  // backgroundColor, not background: the select's chevron is a background image.
  backgroundColor: 'var(--input-bg)',
  border: '1px solid var(--border)',
  borderRadius: 6,
  padding: '5px 8px',
  fontSize: 12,
  color: 'var(--text)',
  width: '100%',
} as const
