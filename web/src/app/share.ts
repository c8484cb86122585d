/**
 * The text of a share from another app. Apps put a link in "url", in "text" or in both;
 * the title only stands in when nothing else came (a page's title alone is rarely what
 * the user meant to send, but better than nothing).
 */
export function shareText(fields: { title?: string; text?: string; url?: string }, withImages: boolean): string {
  const url = fields.url?.trim() ?? '';
  let text = fields.text?.trim() ?? '';
  if (url !== '' && !text.includes(url)) text = text === '' ? url : `${text}\n${url}`;
  if (text === '' && !withImages) text = fields.title?.trim() ?? '';
  return text;
}
